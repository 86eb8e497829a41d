#include "desktop/shell/invoke.h"

#include <nlohmann/json.hpp>

#include "desktop/version.h"

namespace orv::desktop {

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InvokeReply not_found_reply(std::string_view cmd) {
  return InvokeReply{false, json_string("Command " + std::string(cmd) + " not found")};
}

std::string reply_envelope(const InvokeReply& r) {
  if (r.ok) {
    return "{\"ok\":true,\"value\":" + (r.json.empty() ? std::string("null") : r.json) + "}";
  }
  return "{\"ok\":false,\"error\":" + (r.json.empty() ? std::string("null") : r.json) + "}";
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

void PluginRegistry::dispatch(std::string_view cmd, std::string_view payload, ReplyFn reply) const {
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
  const size_t bar = rest.find('|');
  if (bar != std::string_view::npos) {
    auto it = plugins_.find(rest.substr(0, bar));
    if (it != plugins_.end() && it->second) {
      it->second(rest.substr(bar + 1), payload, std::move(reply));
      return;
    }
  }
  reply(not_found_reply(cmd));
}

}  // namespace orv::desktop
