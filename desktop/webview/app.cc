#include "desktop/webview/app.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/secret.h"
#include "core/concurrency/task_pool.h"
#include "core/fs/fs.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/commands/args/reader.h"
#include "desktop/bridge/bridge.h"
#include "desktop/commands/calls/calls.h"
#include "desktop/config/pinned_relay.h"
#include "desktop/config/updater_settings.h"
#include "desktop/shell/context.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/instance.h"
#include "desktop/shell/invoke.h"
#include "desktop/shell/opener.h"
#include "desktop/shell/paths.h"
#include "desktop/shell/setup.h"
#include "desktop/sync/sync_loop.h"
#include "desktop/tray/indicator.h"
#include "desktop/tray/tray.h"
#include "desktop/updater/plugin.h"
#include "desktop/version.h"
#include "desktop/webview/bridge_script.h"
#include "desktop/webview/main_thread.h"
#include "desktop/webview/memory.h"
#include "desktop/webview/page_channels.h"
#include "desktop/webview/platform.h"
#include "desktop/webview/startup_trace.h"

namespace orv::desktop {

namespace {

constexpr const char* kScheme = "orvane";
constexpr std::string_view kPageOrigin = "orvane://localhost/";
constexpr const char* kStartUri = "orvane://localhost/index.html";

// kUnanswered is what a call the host let go without an answer fails
// with, so that the page never waits forever.
constexpr const char* kUnanswered = "the call was not answered";

// PendingCall: one page call waiting for its answer, which goes back to the
// page that made it through the page's callback the call named (never
// through WebKit's reply to the call's message: that would hold the
// message's script context past its signal, and WebKit drops and remakes
// that context while it is idle). It is answered at most once; one that is
// let go unanswered fails the page's promise with kUnanswered. Answered and
// let go on any thread; the answer reaches the page on the main thread.
class PendingCall {
 public:
  explicit PendingCall(PageCallAnswer to) : to_(std::move(to)) {}
  ~PendingCall() {
    if (!answered_.exchange(true)) to_.deliver(reply_envelope(InvokeReply{false, json_string(kUnanswered)}));
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;
  void answer(const InvokeReply& r) {
    if (answered_.exchange(true)) return;
    to_.deliver(reply_envelope(r));
  }

 private:
  const PageCallAnswer to_;
  std::atomic<bool> answered_ = false;
};

std::string random_key_hex() {
  std::array<uint8_t, 16> key{};
  size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Without a random key any frame could guess its way into the bridge.
      std::fprintf(stderr, "Orvane: no random source for the invoke key\n");
      std::_Exit(101);
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : key) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

class Shell : public ShellHooks, public TrayApp, public bridge::AppHandle {
 public:
  // The pool must be let go (and its tasks joined) before the shell: the
  // tray's lock action refers to the shell.
  Shell(AppContext& context, PluginRegistry& registry, conc::TaskPool& tasks)
      : context_(context), registry_(registry), tasks_(tasks) {}

  void register_page_events() override {}
  Result<AppPaths, std::string> resolve_paths() override {
    return config_paths([](const char* name) -> const char* { return std::getenv(name); });
  }
  void manage(SharedState s) override { state = std::move(s); }
  bool build_tray() override {
    tray = std::make_unique<Tray>(make_indicator_tray_host(), post_to_main);
    auto waiter = std::make_shared<ClockLockWaiter>();
    return tray->build([this, waiter](std::string_view item) { on_tray_menu(*this, item, waiter); });
  }
  void warn(std::string_view line) override {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  }

  // TrayApp and AppHandle: what the tray and the synchronous commands ask
  // of the application. Called on the main thread, but for spawn and
  // refresh_tray_icon, which any thread may call.
  void show_main_window() override {
    if (window == nullptr) {
      return;
    }
    gtk_widget_show(window);
    gtk_window_deiconify(GTK_WINDOW(window));
    gtk_window_present(GTK_WINDOW(window));
  }
  SharedState managed_state() override { return state; }
  void spawn(std::function<void()> job) override { (void)tasks_.submit(std::move(job)); }
  // exit: closing the window ends the loop, and run then returns in order.
  void exit(int) override {
    post_to_main([this] {
      if (window != nullptr) {
        gtk_widget_destroy(window);
      }
    });
  }
  void refresh_tray_icon(bool unread, bool locked) override {
    if (tray) {
      tray->refresh(unread, locked);
    }
  }
  std::string package_version() const override { return ORVANE_VERSION; }

  const AppContext& context() const { return context_; }
  const PluginRegistry& registry() const { return registry_; }

  // recover_page answers a web process that ended under the page: the
  // session is locked first, so that the page loaded anew asks for the
  // password before it shows anything, and then the page is loaded again
  // from its start.
  void recover_page() {
    spawn([this, state = state] {
      if (state) (void)bridge::lock_app(*state);
      post_to_main([this] {
        if (view != nullptr) webkit_web_view_load_uri(view, kStartUri);
      });
    });
  }

  std::string key = random_key_hex();
  SharedState state;
  GtkWidget* window = nullptr;
  // view is null once the view is destroyed.
  WebKitWebView* view = nullptr;
  // channels: the page's channels and the way back for its calls, made
  // before the main loop first runs.
  std::shared_ptr<WebViewChannels> channels;
  std::unique_ptr<Tray> tray;

 private:
  AppContext& context_;
  PluginRegistry& registry_;
  conc::TaskPool& tasks_;
};

void finish_error(WebKitURISchemeRequest* request, const std::string& text) {
  GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
  webkit_uri_scheme_request_finish_error(request, e);
  g_error_free(e);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  if (uri.substr(0, kPageOrigin.size()) != kPageOrigin) {
    finish_error(request, "not a page address");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(shell->context().assets, path != nullptr && *path != '\0' ? path : "/");
  startup_mark("asset", path != nullptr ? path : "");
  if (!served.has_value()) {
    finish_error(request, served.error());
    return;
  }
  AssetResponse& r = served.value();
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, r.mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.mime_type.c_str());
  if (r.csp) {
    soup_message_headers_append(headers, "Content-Security-Policy", r.csp->c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

bool is_page_navigation(std::string_view uri) {
  return uri.substr(0, kPageOrigin.size()) == kPageOrigin || uri == "about:blank" || uri == "about:srcdoc";
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && is_page_navigation(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// GText: text GLib allocated, zeroed before it is freed, since a call's
// payload may hold a password or a recovery phrase.
struct GTextFree {
  void operator()(char* p) const {
    if (p == nullptr) return;
    secure_wipe(p, std::strlen(p));
    g_free(p);
  }
};
using GText = std::unique_ptr<char, GTextFree>;

// member: the call's member `name`, or null when it has none.
JSCValue* member(JSCValue* call, const char* name) {
  if (!jsc_value_object_has_property(call, name)) return nullptr;
  return jsc_value_object_get_property(call, name);
}

// string_member: the call's member `name` when it is a string.
GText string_member(JSCValue* call, const char* name) {
  JSCValue* v = member(call, name);
  GText out(v != nullptr && jsc_value_is_string(v) ? jsc_value_to_string(v) : nullptr);
  if (v != nullptr) g_object_unref(v);
  return out;
}

// payload_json reads the call's payload, which the page's bridge sends as
// the JSON text of its arguments: "{}" when it has none; null when it is
// not a string or is longer than `limit` bytes. A string with more UTF-16
// units than `limit` is refused by its length alone, before it is copied
// out of the script's world: each unit is at least one byte of UTF-8. The
// text goes to the bridge's reader and is held nowhere else.
GText payload_json(JSCValue* call, size_t limit) {
  JSCValue* v = member(call, "payload");
  if (v == nullptr || jsc_value_is_undefined(v)) {
    if (v != nullptr) g_object_unref(v);
    return GText(g_strdup("{}"));
  }
  GText out;
  if (jsc_value_is_string(v)) {
    JSCValue* length = jsc_value_object_get_property(v, "length");
    const bool short_enough = jsc_value_is_number(length) && jsc_value_to_double(length) <= static_cast<double>(limit);
    g_object_unref(length);
    if (short_enough) {
      out.reset(jsc_value_to_string(v));
      if (out != nullptr && std::strlen(out.get()) > limit) out.reset();
    }
  }
  g_object_unref(v);
  return out;
}

bool same_key(const char* got, const std::string& want) {
  const size_t n = std::strlen(got);
  return n == want.size() && constant_time_equal({reinterpret_cast<const uint8_t*>(got), n},
                                                 {reinterpret_cast<const uint8_t*>(want.data()), want.size()});
}

// answer_id reads the number of the page's callback the call's answer
// goes to: a whole number from 1 up to the largest the page's numbers can
// reach exactly.
std::optional<uint64_t> answer_id(JSCValue* call) {
  JSCValue* v = member(call, "answer");
  if (v == nullptr) return std::nullopt;
  std::optional<uint64_t> id;
  if (jsc_value_is_number(v)) {
    const double d = jsc_value_to_double(v);
    if (d >= 1 && d <= 9007199254740991.0 && std::floor(d) == d) id = static_cast<uint64_t>(d);
  }
  g_object_unref(v);
  return id;
}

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
  if (shown == nullptr || std::string_view(shown).substr(0, kPageOrigin.size()) != kPageOrigin) {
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

// kept_menu_action: the context menu keeps only what edits text (in the
// composer, a search field) or copies a selection. Everything else acts on
// pictures, links, media or the page itself: "Save Image" would write a
// decrypted picture where the user never chose, "Open in New Window" and
// "Reload" would leave or restart the page.
bool kept_menu_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
    case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_GRAMMAR:
      return true;
    default:
      return false;
  }
}

// on_context_menu drops the items kept_menu_action does not keep; a menu
// left empty is not shown at all.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (webkit_context_menu_item_is_separator(item) ||
        !kept_menu_action(webkit_context_menu_item_get_stock_action(item))) {
      dropped.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : dropped) {
    webkit_context_menu_remove(menu, item);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
  webkit_download_cancel(download);
  return TRUE;
}

// on_download_started cancels every download WebKit starts by itself (a
// link with a download attribute, a picture saved from a menu): the page
// writes files only through download_file, into a path the user chose in
// a save dialog, through a private temporary file.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
  webkit_download_cancel(download);
  std::fprintf(stderr, "Orvane: refused a download that no save dialog asked for\n");
}

// on_web_process_terminated: a renderer that died (a hostile picture, the
// memory limit) leaves a blank window over an open session.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || shell->view == nullptr) return;
  std::fprintf(stderr, "Orvane: the page's web process %s; locking and loading the page again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
  shell->recover_page();
}

void on_view_destroyed(GtkWidget*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->view = nullptr;
}

#ifdef ORVANE_AUTOMATION
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<Shell*>(data)->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Orvane");
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), data);
}
#endif

void set_window_icon(GtkWindow* window, const std::vector<uint8_t>& png) {
  if (png.empty()) {
    return;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gtk_window_set_icon(window, icon);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// on_delete_event hands the window's close button to the page: WebKit runs
// the page's beforeunload handlers (the page asks before a screen whose
// loss cannot be undone goes) and emits "close" when they let it, which
// destroys the window.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer view) {
  webkit_web_view_try_close(WEBKIT_WEB_VIEW(view));
  return TRUE;
}

void build_window(Shell& shell, const RunOptions& options) {
  const WindowConfig& w = shell.context().window;
  shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(shell.window);
  startup_mark("gtk-window");
  gtk_widget_set_name(shell.window, w.label.c_str());
  gtk_window_set_title(window, w.title.c_str());
  gtk_window_set_default_size(window, w.width, w.height);
  // A size request holds without any window manager's help.
  gtk_widget_set_size_request(shell.window, w.min_width, w.min_height);
  set_window_icon(window, shell.context().icon_png);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* web = new_page_context();
  // The web process decodes pictures other people chose; it runs in
  // WebKit's bubblewrap sandbox, without the user's files, devices or
  // session bus. The page needs none of them: everything it reads or
  // writes goes through the host. This must come before the first view.
  webkit_web_context_set_sandbox_enabled(web, TRUE);
  g_signal_connect(web, "download-started", G_CALLBACK(on_download_started), nullptr);
  webkit_web_context_register_uri_scheme(web, kScheme, on_scheme_request, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
#ifdef ORVANE_AUTOMATION
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web, TRUE);
    g_signal_connect(web, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }
#else
  (void)options;
#endif

  startup_mark("web-context");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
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

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  limit_page_memory(settings);

  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content,
                                            "settings", settings, "is-controlled-by-automation",
                                            static_cast<gboolean>(options.automation), nullptr));
  startup_mark("web-view");
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(web);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
  g_signal_connect(shell.view, "destroy", G_CALLBACK(on_view_destroyed), &shell);
  // The page closing its view (a WebDriver session ending) ends the app.
  g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
  g_signal_connect(shell.window, "delete-event", G_CALLBACK(on_delete_event), shell.view);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
}

// stop_background ends the account's work for a program that is ending:
// the loops, the page's event task, the commands' relay calls and the
// transfers are told to stop, and the loops are joined. Commands still
// running end on their stop token soon after; the pool joins them. Then an
// active call posts its Leave, within its bound, so that the others' devices
// do not keep inviting to a call nobody is in.
void stop_background(const SharedState& state) {
  if (!state) {
    return;
  }
  state->commands_stop.request_stop();
  cancel_engine_work(*state);
  stop_sync_loop(*state);
  close_event_tasks(*state);
  stop_accept_loop(*state);
  // The sync loop may be in a relay call; joining it here lets the commands
  // and the state go down after it.
  shutdown_sync_loop(*state);
  // The accept loop's wait ends on its stop; it is joined the same way.
  shutdown_accept_loop(*state);
  leave_call_on_close(*state);
}

// SyncLoops starts the account's background sync and accept loop once a
// session opens.
class SyncLoops final : public bridge::BackgroundLoops {
 public:
  void start(DesktopState& state) override {
    start_sync_loop(state);
    start_accept_loop(state);
  }
};

// BridgeSlot holds the command bridge once set-up has made the desktop
// state. It is filled on the main thread before the page loads and read
// only there afterwards (the page's calls arrive on the main thread).
using BridgeSlot = std::shared_ptr<std::unique_ptr<bridge::Bridge>>;
// ChannelsSlot holds the window's channels in the same way.
using ChannelsSlot = std::shared_ptr<std::shared_ptr<WebViewChannels>>;

// bridge_handler routes the page's calls to the command bridge; before the
// bridge exists, or for a name that is no command, the call is answered as
// the unwired shell answers it.
//
// A call's channels belong to the page that made it, which is the page
// showing now: the call arrives on the main thread, in the signal of the
// page's message.
InvokeHandler bridge_handler(BridgeSlot slot, ChannelsSlot channels) {
  return [slot, channels, fallback = unwired_invoke_handler()](std::string_view cmd, std::string_view payload,
                                                               ReplyFn reply) {
    if (!*slot || !*channels) {
      fallback(cmd, payload, std::move(reply));
      return;
    }
    bridge::Invoke invoke{std::string(cmd), bridge::Payload(payload),
                          [reply](bool resolved, dto::WipedText json) {
                            reply(InvokeReply{resolved, std::string(json.view())});
                          },
                          (*channels)->for_current_page()};
    if (!(*slot)->dispatch(std::move(invoke))) {
      reply(not_found_reply(cmd));
    }
  };
}

// page_channels opens the page's {"__orvaneChannel": id} (or the bare id)
// through the window's channels, so the updater's records reach the page
// as data and in order, like every other channel's.
updater::ChannelOpener page_channels(std::shared_ptr<WebViewChannels> channels) {
  return [channels](const json::Value& v) -> std::optional<updater::ChannelSend> {
    bridge::ChannelRef ref;
    if (!bridge::args::read(v, ref).has_value()) return std::nullopt;
    std::shared_ptr<bridge::PageChannel> channel = channels->resolve(ref);
    if (!channel) return std::nullopt;
    // A send to a page that is gone fails; the download goes on regardless.
    return updater::ChannelSend([channel](std::string_view json) { (void)channel->send(std::string(json)); });
  };
}

// updater_options: the built-in settings, packages kept in the data
// folder's "updates" beside the engine's, the program at its start-up path.
updater::UpdaterOptions updater_options(const std::string& program) {
  updater::UpdaterOptions o;
  o.settings = built_in_updater_settings();
  o.program = program;
  auto paths = config_paths([](const char* name) -> const char* { return std::getenv(name); });
  if (paths.has_value()) {
    o.download_dir = fs::parent_dir(paths.value().engine_dir) + "/updates";
  }
  return o;
}

// kHandoverWait bounds how long a launch waits for the profile's lock when
// the program holding it does not answer on the bus: a program whose window
// has closed lets its name go at once but holds the lock until its last
// work has ended, which takes a few seconds at most.
constexpr auto kHandoverWait = std::chrono::seconds(20);
// kRaiseWaitMs bounds the wait for the holder's answer to a raise: a loop
// that runs answers at once.
constexpr int kRaiseWaitMs = 10'000;

// object_path_of is the object path GApplication exports an application id
// under.
std::string object_path_of(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

// raise_running_instance asks the program that holds the profile to show
// its window, over the session bus, and answers whether it did. Without a
// bus, or with nobody under the name (a program that is ending has let it
// go), or without an answer, nothing was shown.
bool raise_running_instance(const std::string& bus_name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, bus_name.c_str(), object_path_of(bus_name).c_str(), "org.freedesktop.Application", "Activate",
      g_variant_new("(a{sv})", nullptr), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kRaiseWaitMs, nullptr, &error);
  g_object_unref(bus);
  if (answer == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(answer);
  return true;
}

void on_raise_requested(GApplication*, gpointer data) { static_cast<Shell*>(data)->show_main_window(); }

// Raiser: this program's name on the session bus while it holds the
// profile and its loop runs, so that a later launch can ask it to show its
// window. Let go, the name is given up at once: a launch that asks after
// that waits for the lock instead of for an answer that cannot come.
struct Raiser {
  Raiser(const std::string& bus_name, Shell& shell) : app(g_application_new(bus_name.c_str(), GApplicationFlags(0))) {
    g_signal_connect(app, "activate", G_CALLBACK(on_raise_requested), &shell);
    // Without a session bus a later launch still finds the lock; it only
    // cannot show this window.
    (void)g_application_register(app, nullptr, nullptr);
  }
  ~Raiser() {
    GDBusConnection* bus = g_application_get_dbus_connection(app);
    if (bus != nullptr) g_object_ref(bus);
    g_object_unref(app);
    // The name is given up by a message the unref queued; it must be on
    // its way before this process goes on ending.
    if (bus != nullptr) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  Raiser(const Raiser&) = delete;
  Raiser& operator=(const Raiser&) = delete;
  GApplication* app;
};

}  // namespace

Result<void, std::string> run(const RunOptions& options) { return run(options, RunSeams{}); }

Result<void, std::string> run(const RunOptions& options, const RunSeams& seams) {
  startup_mark("run");
  main_queue().bind();
  // Read before anything can replace the program file: afterwards
  // /proc/self/exe would name the replaced one.
  auto startup = updater::read_startup_info();
  auto bridge_slot = std::make_shared<std::unique_ptr<bridge::Bridge>>();
  auto channels_slot = std::make_shared<std::shared_ptr<WebViewChannels>>();
  PluginRegistry registry(bridge_handler(bridge_slot, channels_slot));
  for (std::string_view name : kPluginNames) {
    registry.add(std::string(name), nullptr);
  }
  registry.add("opener", opener_plugin(std::make_shared<GioUrlLauncher>()));

  std::optional<AppContext> context;
  auto job = [&context, &seams] {
    try {
      if (seams.build) {
        context.emplace(seams.build());
      } else {
        context.emplace(build_context(AssetService(PageAssets()), AssetService(IconAssets())));
      }
    } catch (...) {
      std::fprintf(stderr, "Orvane: the generated application context failed during creation\n");
      std::_Exit(101);
    }
  };
  auto started = seams.context_thread ? seams.context_thread(job) : run_on_context_thread(job);
  if (!started.has_value()) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().c_str());
    std::_Exit(101);
  }

  startup_mark("context");
  if (!gtk_init_check(nullptr, nullptr)) {
    return Err(std::string("the window system is not available (no display)"));
  }
  startup_mark("gtk");
  // One program per profile: a second launch shows the first one's window
  // and ends. A profile whose folders cannot be found fails in set-up, with
  // its own message.
  std::optional<InstanceLock> instance;
  std::string bus_name;
  if (auto paths = config_paths([](const char* name) -> const char* { return std::getenv(name); });
      paths.has_value()) {
    const std::string app_dir = fs::parent_dir(paths.value().engine_dir);
    auto claimed = claim_instance(app_dir);
    if (!claimed.has_value()) {
      return Err("the profile's folder cannot be used: " + claimed.error());
    }
    auto named = instance_bus_name(app_dir);
    if (!named.has_value()) {
      return Err("the profile's folder cannot be used: " + named.error());
    }
    bus_name = std::move(named.value());
    constexpr const char* kShownInstead = "Orvane is already running for this profile; its window is shown instead\n";
    if (!claimed.value().has_value()) {
      if (raise_running_instance(bus_name)) {
        std::fprintf(stderr, "%s", kShownInstead);
        return {};
      }
      // The holder is ending (or cannot be reached): this launch takes the
      // profile over once it has let go.
      std::fprintf(stderr, "Orvane: the program that holds this profile does not answer; waiting for it to end\n");
      auto waited = await_instance(app_dir, kHandoverWait);
      if (!waited.has_value()) {
        return Err("the profile's folder cannot be used: " + waited.error());
      }
      claimed = std::move(waited);
      if (!claimed.value().has_value()) {
        if (raise_running_instance(bus_name)) {
          std::fprintf(stderr, "%s", kShownInstead);
          return {};
        }
        return Err(std::string("another Orvane holds this profile and does not answer, so no window was shown"));
      }
    }
    instance = std::move(claimed.value());
    // The engine's folder is there before anything of the account is
    // written into it (the first file of a new account included).
    if (auto made = fs::PosixFileSystem::instance().create_dirs(paths.value().engine_dir); !made) {
      return Err("the profile's folder cannot be used: " + made.error().to_string());
    }
    if (startup.has_value()) {
      // A restart after an update hands the lock to the program it starts.
      startup.value().handed_fd = instance->fd();
      startup.value().handed_fd_variable = kInstanceFdVariable;
    }
  }
  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{});
  // The shell also answers the bridge's application calls (the version and
  // the tray's state), so the bridge shares it.
  auto shell_owner = std::make_shared<Shell>(*context, registry, *tasks);
  Shell& shell = *shell_owner;
  // Named on the bus from the moment the profile is held, so that a launch
  // that finds the lock taken finds this program too; its call is answered
  // once the loop runs.
  std::optional<Raiser> raiser;
  if (!bus_name.empty()) raiser.emplace(bus_name, shell);
  build_window(shell, options);
  watch_first_screen(shell.view);
  startup_mark("window");
  // The page starts loading now, so that its web process starts while the
  // rest of set-up runs. Nothing of it reaches this process before the
  // main loop runs below: its asset requests and its calls are signals of
  // that loop, so the bridge and the plugins are all in place by then.
  webkit_web_view_load_uri(shell.view, kStartUri);
  auto channels = std::make_shared<WebViewChannels>(shell.view);
  *channels_slot = channels;
  shell.channels = channels;
  auto boxes = std::make_unique<GtkMessageBoxes>(GTK_WINDOW(shell.window));
  connect_script_dialogs(shell.view, boxes.get());
  // Dialogs answer on this thread, which also sets the state up, so the
  // grants always find the state there is.
  registry.add("dialog", dialog_plugin(std::make_shared<GtkFileDialogs>(GTK_WINDOW(shell.window)),
                                       [weak = std::weak_ptr<Shell>(shell_owner)](
                                           PathGrant kind, const std::vector<std::string>& paths) {
                                         auto owner = weak.lock();
                                         if (owner && owner->state) grant_dialog_paths(*owner->state, kind, paths);
                                       }));
  // The state's background work (locking an engine that a new
  // configuration replaced) runs on a pool of its own, so save_config
  // answers without waiting for it. Those tasks hold engines, never the
  // state, so whichever thread lets the state go may join that pool.
  DesktopDeps deps;
  deps.tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{1, 0});
  auto set_up = setup_app(shell, built_in_pinned_relay(), deps);
  if (!set_up.has_value()) {
    gtk_widget_destroy(shell.window);
    return Err(setup_failure_text(set_up.error()));
  }
  startup_mark("setup");
  *bridge_slot = std::make_unique<bridge::Bridge>(shell.state, tasks, shell_owner, channels,
                                                  std::make_shared<SyncLoops>());
  auto updates = std::make_shared<updater::Updater>(
      updater_options(startup.has_value() ? startup.value().program : std::string()));
  registry.add("updater", updater::updater_plugin(updates, tasks, page_channels(channels)));
  registry.add("resources", updater::resources_plugin(updates));
  if (startup.has_value()) {
    updater::RestartSeams restart;
    restart.lock = [state = shell.state] { (void)bridge::lock_app(*state); };
    registry.add("process", updater::process_plugin(startup.value(), std::move(restart), tasks, updates));
  }
  gtk_widget_show_all(shell.window);
  startup_mark("shown");
  gtk_main();
  // No loop answers on the bus any more: the name goes at once, so that a
  // launch from now on waits for the lock rather than for an answer.
  raiser.reset();
  // The window and its view are gone: from here on no answer reaches the
  // page, and nothing more is handed to it.
  stop_background(shell.state);
  // Commands still running end here: the pool joins its tasks (their relay
  // calls abort on the commands' stop, the loops' on theirs) before the
  // bridge and state go.
  bridge_slot->reset();
  tasks.reset();
  // What the joined tasks left for the main thread (their replies, a tray
  // update) runs now, here: the loop that would have run it has ended, and
  // no worker may run it in the loop's place.
  main_queue().run_queued();
  shell.tray.reset();
  main_queue().run_queued();
  return {};
}

}  // namespace orv::desktop
