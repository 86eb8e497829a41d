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

// plain_url_text: no byte of the address is a C0 control, a space or DEL,
// and no character a C1 control. A browser reading the address drops or
// escapes such characters, so an address holding them is not the one the
// scope was checked against ("https://x/\nfile:///etc/passwd").
bool plain_url_text(std::string_view url) {
  for (size_t i = 0; i < url.size(); ++i) {
    const auto b = static_cast<unsigned char>(url[i]);
    if (b <= 0x20 || b == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (b == 0xc2 && i + 1 < url.size() && static_cast<unsigned char>(url[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(url[i + 1]) >= 0x80) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool url_admitted(const Scope& scopes, std::string_view url, const std::optional<std::string>& with) {
  if (!plain_url_text(url)) {
    return false;
  }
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
