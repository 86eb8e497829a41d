/*
 * Checks the registry's admission and routing through the text a page would receive. A helper
 * dispatches one call and turns its reply into an envelope, so a case is just a command, a call
 * site and an expected string. The first test runs a table against a registry with reserved and
 * working plugins; the second uses an application handler alone.
 */
#include "desktop/shell/invoke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::desktop {
namespace {

// The callback writes to a local by reference, so the handler has to answer before dispatch
// returns, as the handlers in these tests do. If no reply comes, the result is "unanswered", which
// matches no expected envelope and fails the case.
std::string call(const PluginRegistry& r, std::string_view cmd, const CallSite& from = main_window_site()) {
  std::optional<InvokeReply> got;
  r.dispatch(from, cmd, "{}", [&](InvokeReply reply) { got = std::move(reply); });
  return got ? reply_envelope(*got) : "unanswered";
}

// One label fills both name fields, as main_window_site does with "main"; the defaults describe a
// local page with no address.
CallSite site(std::string window, bool local = true, std::string url = "") {
  return CallSite{window, window, PageOrigin{local, std::move(url)}};
}

// Admission, then routing: the access list decides before any receiver is
// asked, and an admitted name that nobody serves is not found under its
// command part.
TEST(PluginRegistry, AdmitsThenRoutes) {
  PluginRegistry r(unwired_invoke_handler());
  // Reserves the names with null handlers. The two later add calls replace "dialog" and "opener",
  // so "process" stays reserved but empty, which the restart case relies on.
  for (std::string_view name : kPluginNames) r.add(std::string(name), nullptr);
  // Echoes what it was given, so the expected "dialog open {}" proves that the prefix and plugin
  // name were cut off and the payload arrived unchanged.
  r.add("dialog", [](std::string_view cmd, std::string_view payload, const Scope&, ReplyFn reply) {
    reply(InvokeReply{true, json_string("dialog " + std::string(cmd) + " " + std::string(payload))});
  });
  // Stays empty until the opener runs, which tells a handler that was never reached from one that
  // got an empty scope.
  std::optional<Scope> opener_scope;
  r.add("opener", [&](std::string_view, std::string_view, const Scope& scope, ReplyFn reply) {
    opener_scope = scope;
    // The field holds JSON text, so this is a bare null in the envelope, not the string "null".
    reply(InvokeReply{true, "null"});
  });
  struct Case {
    const char* why;
    std::string cmd;
    CallSite from;
    std::string want;
  };
  // The error's wording shows which stage answered: a refusal quotes the full name, as in
  // "plugin:window|close", while a routing miss quotes only the part after the bar, as in "title".
  // Two cases reach that miss differently: "window" was never added, and "process" has a null
  // handler.
  const Case cases[] = {
      {"a granted key reaches its plugin", "plugin:dialog|open", site("main"),
       R"({"ok":true,"value":"dialog open {}"})"},
      {"window labels match case-sensitively", "plugin:dialog|open", site("Main"),
       R"({"ok":false,"error":"Command plugin:dialog|open not allowed by ACL"})"},
      {"another window gets no platform command", "plugin:dialog|open", site("settings"),
       R"({"ok":false,"error":"Command plugin:dialog|open not allowed by ACL"})"},
      {"in the dialog's default set but not granted", "plugin:dialog|message", site("main"),
       R"({"ok":false,"error":"Command plugin:dialog|message not allowed by ACL"})"},
      {"window changes are refused", "plugin:window|close", site("main"),
       R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})"},
      {"so is the title", "plugin:window|set_title", site("main"),
       R"({"ok":false,"error":"Command plugin:window|set_title not allowed by ACL"})"},
      {"process exit is refused", "plugin:process|exit", site("main"),
       R"({"ok":false,"error":"Command plugin:process|exit not allowed by ACL"})"},
      {"opening a path is refused", "plugin:opener|open_path", site("main"),
       R"({"ok":false,"error":"Command plugin:opener|open_path not allowed by ACL"})"},
      {"revealing a file is refused", "plugin:opener|reveal_item_in_dir", site("main"),
       R"({"ok":false,"error":"Command plugin:opener|reveal_item_in_dir not allowed by ACL"})"},
      {"an unknown plugin has no grant", "plugin:nope|x", site("main"),
       R"({"ok":false,"error":"Command plugin:nope|x not allowed by ACL"})"},
      {"no bar: no grant", "plugin:dialog", site("main"),
       R"({"ok":false,"error":"Command plugin:dialog not allowed by ACL"})"},
      {"granted, no handler: not found under the command", "plugin:window|title", site("main"),
       R"({"ok":false,"error":"Command title not found"})"},
      {"granted, plugin reserved without a handler", "plugin:process|restart", site("main"),
       R"({"ok":false,"error":"Command restart not found"})"},
      {"own commands pass locally without the list", "app_version", site("settings"),
       R"({"ok":true,"value":"0.1.0"})"},
      {"an unknown bare name is not found", "no_such", site("main"),
       R"({"ok":false,"error":"Command no_such not found"})"},
      {"own commands from a remote page need a grant", "send_message", site("main", false, "https://evil.example/"),
       R"({"ok":false,"error":"Command send_message not allowed by ACL"})"},
      {"platform commands from a remote page too", "plugin:dialog|open", site("main", false, "https://x/"),
       R"({"ok":false,"error":"Command plugin:dialog|open not allowed by ACL"})"},
      {"quotes in a name stay JSON", "a\"b", site("main"), R"({"ok":false,"error":"Command a\"b not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(call(r, c.cmd, c.from), c.want);
  }
  // The opener gets the scope its grant names.
  EXPECT_EQ(call(r, "plugin:opener|open_url"), R"({"ok":true,"value":null})");
  // Has to stop the test here on failure, because the next line dereferences the optional.
  ASSERT_TRUE(opener_scope.has_value());
  // Expects a single URL entry in the first list and an empty second list.
  EXPECT_EQ(*opener_scope, (Scope{{UrlScopeEntry{"https://*", std::nullopt}}, {}}));
}

// send_message passes the check without the list: it reaches the
// application's dispatcher from the window "main".
TEST(PluginRegistry, OwnCommandsReachTheApplication) {
  std::string seen;
  // No plugin is added, so the bare name can only be answered by this handler, and seen shows that
  // it arrived unaltered.
  PluginRegistry r([&](std::string_view cmd, std::string_view, ReplyFn reply) {
    seen = std::string(cmd);
    reply(InvokeReply{true, "null"});
  });
  EXPECT_EQ(call(r, "send_message"), R"({"ok":true,"value":null})");
  EXPECT_EQ(seen, "send_message");
}

}  // namespace
}  // namespace orv::desktop
