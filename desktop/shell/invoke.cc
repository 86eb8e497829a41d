/*
 * Routes a page's call to whoever serves it and words the answer as JSON. Dispatch consults the
 * access list first, then hands the reply callback to the application or a plugin handler, or
 * answers with an error itself.
 */
#include "desktop/shell/invoke.h"

#include <nlohmann/json.hpp>

#include "desktop/version.h"

namespace orv::desktop {

std::string json_string(std::string_view text) {
  // The replace handler matters: with the library's default, invalid UTF-8 would make dump throw.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InvokeReply not_found_reply(std::string_view cmd) {
  return InvokeReply{false, json_string("Command " + std::string(cmd) + " not found")};
}

std::string reply_envelope(const InvokeReply& r) {
  const std::string_view head = r.ok ? "{\"ok\":true,\"value\":" : "{\"ok\":false,\"error\":";
  // An empty text becomes null, since nothing after "value": would be broken JSON.
  const std::string_view body = r.json.empty() ? std::string_view("null") : std::string_view(r.json);
  std::string out;
  out.reserve(head.size() + body.size() + 1);
  out.append(head).append(body).push_back('}');
  return out;
}

InvokeHandler unwired_invoke_handler() {
  return [](std::string_view cmd, std::string_view, ReplyFn reply) {
    if (cmd == "app_version") {
      reply(InvokeReply{true, json_string(ORVANE_VERSION)});
      return;
    }
    reply(not_found_reply(cmd));
  };
}

CallSite main_window_site() { return CallSite{"main", "main", PageOrigin{true, ""}}; }

void PluginRegistry::dispatch(const CallSite& from, std::string_view cmd, std::string_view payload,
                              ReplyFn reply) const {
  auto admitted = admit_call(acl_, cmd, from);
  if (!admitted.has_value()) {
    reply(InvokeReply{false, json_string(admitted.error())});
    return;
  }
  constexpr std::string_view kPrefix = "plugin:";
  if (cmd.substr(0, kPrefix.size()) != kPrefix) {
    if (app_) {
      app_(cmd, payload, std::move(reply));
    } else {
      reply(not_found_reply(cmd));
    }
    return;
  }
  const std::string_view rest = cmd.substr(kPrefix.size());
  // For "plugin:dialog|open", rest is "dialog|open" and bar is 6, giving plugin "dialog" and
  // command "open". Without a bar, both parts are the whole rest.
  const size_t bar = rest.find('|');
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = bar == std::string_view::npos ? rest : rest.substr(bar + 1);
  auto it = plugins_.find(plugin);
  // The end check must precede the read of it->second; calling an empty std::function would throw.
  if (bar == std::string_view::npos || it == plugins_.end() || !it->second) {
    reply(not_found_reply(command));
    return;
  }
  it->second(command, payload, call_scopes(acl_, admitted.value(), plugin), std::move(reply));
}

}  // namespace orv::desktop
