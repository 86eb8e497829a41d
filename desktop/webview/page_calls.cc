#include "desktop/webview/page_calls.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/bridge/bridge.h"
#include "desktop/shell/invoke.h"
#include "desktop/webview/bridge_script.h"
#include "desktop/webview/call_message.h"
#include "desktop/webview/page_address.h"
#include "desktop/webview/pending_call.h"
#include "desktop/webview/startup_trace.h"

namespace orv::desktop {

namespace {

// on_script_message takes one page call. The message itself is answered
// before the signal returns, with no value: nothing of the message's
// script context is kept past it. The call's answer goes to the page's
// callback the call names, bound to the page showing now.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GText key;
  GText cmd;
  std::optional<uint64_t> answer;
  if (jsc_value_is_object(message)) {
    key = string_member(message, "key");
    cmd = string_member(message, "cmd");
    answer = answer_id(message);
  }
  if (key == nullptr || cmd == nullptr || !same_key(key.get(), shell->key)) {
    // The line names no key: the right one is this launch's secret.
    std::fprintf(stderr, "Orvane: dropped a page call without this launch's invoke key\n");
    webkit_script_message_reply_return_error_message(reply, kUnanswered);
    return TRUE;
  }
  if (!answer || shell->view == nullptr || !shell->channels) {
    webkit_script_message_reply_return_error_message(reply, kUnanswered);
    return TRUE;
  }
  JSCValue* none = jsc_value_new_undefined(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  auto pending = std::make_shared<PendingCall>(shell->channels->answer_for_current_page(*answer));
  GText payload = payload_json(message, bridge::payload_limit(cmd.get()));
  if (payload == nullptr) {
    pending->answer(InvokeReply{false, bridge::payload_refusal().to_json()});
    return TRUE;
  }
  // The only window is "main"; its page is local while the view shows the
  // application's own assets.
  CallSite site = main_window_site();
  const char* shown = webkit_web_view_get_uri(shell->view);
  if (shown == nullptr || !is_page_address(shown)) {
    site.origin = PageOrigin{false, shown != nullptr ? shown : ""};
  }
  if (startup_trace_on()) startup_mark("call", cmd.get());
  shell->registry().dispatch(site, cmd.get(), payload.get(),
                             [pending, traced = startup_trace_on() ? std::string(cmd.get()) : std::string()](InvokeReply r) {
                               if (!traced.empty()) startup_mark("answer", traced);
                               pending->answer(r);
                             });
  return TRUE;
}

}  // namespace

void take_page_calls(WebKitUserContentManager* content, Shell& shell) {
  const std::string script = bridge_script(shell.key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  const std::string signal = "script-message-with-reply-received::" + std::string(kBridgeHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(kBridgeHandler).c_str(),
                                                                         nullptr);
}

}  // namespace orv::desktop
