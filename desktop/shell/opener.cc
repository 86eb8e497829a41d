#include "desktop/shell/opener.h"

#include <nlohmann/json.hpp>

namespace orv::desktop {

namespace {

bool entry_matches(const UrlScopeEntry& e, std::string_view url, const std::optional<std::string>& with) {
  if (!glob_match(e.url, url)) {
    return false;
  }
  return e.app ? (with && *with == *e.app) : !with;
}

}  // namespace

bool url_admitted(const Scope& scopes, std::string_view url, const std::optional<std::string>& with) {
  for (const UrlScopeEntry& e : scopes.deny) {
    if (glob_match(e.url, url)) {
      return false;
    }
  }
  for (const UrlScopeEntry& e : scopes.allow) {
    if (entry_matches(e, url, with)) {
      return true;
    }
  }
  return false;
}

PluginHandler opener_plugin(std::shared_ptr<UrlLauncher> launcher) {
  return [launcher](std::string_view cmd, std::string_view payload, const Scope& scopes, ReplyFn reply) {
    if (cmd != "open_url") {
      reply(not_found_reply(cmd));
      return;
    }
    const nlohmann::json args = nlohmann::json::parse(payload, nullptr, false);
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string()) {
      reply(InvokeReply{false, json_string("invalid args `url` for command `open_url`: expected a string")});
      return;
    }
    std::optional<std::string> with;
    if (args.contains("with") && !args["with"].is_null()) {
      if (!args["with"].is_string()) {
        reply(InvokeReply{false, json_string("invalid args `with` for command `open_url`: expected a string")});
        return;
      }
      with = args["with"].get<std::string>();
    }
    const std::string url = args["url"].get<std::string>();
    if (!url_admitted(scopes, url, with)) {
      reply(InvokeReply{false, json_string("Not allowed to open url " + url + (with ? " with " + *with : ""))});
      return;
    }
    auto opened = launcher->open(url);
    if (!opened.has_value()) {
      reply(InvokeReply{false, json_string(opened.error())});
      return;
    }
    reply(InvokeReply{true, "null"});
  };
}

}  // namespace orv::desktop
