#include "desktop/shell/invoke.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace orv::desktop {
namespace {

std::string call(const PluginRegistry& r, std::string_view cmd) {
  std::optional<InvokeReply> got;
  r.dispatch(cmd, "{}", [&](InvokeReply reply) { got = std::move(reply); });
  return got ? reply_envelope(*got) : "unanswered";
}

TEST(PluginRegistry, Routing) {
  PluginRegistry r(unwired_invoke_handler());
  for (std::string_view name : kPluginNames) r.add(std::string(name), nullptr);
  r.add("echo", [](std::string_view cmd, std::string_view payload, ReplyFn reply) {
    reply(InvokeReply{true, json_string(std::string(cmd) + " " + std::string(payload))});
  });
  struct Case {
    const char* why;
    const char* cmd;
    const char* want;
  };
  const Case cases[] = {
      {"the version", "app_version", R"({"ok":true,"value":"0.1.0"})"},
      {"an unknown command", "no_such", R"({"ok":false,"error":"Command no_such not found"})"},
      {"a plugin with no handler yet", "plugin:process|restart",
       R"({"ok":false,"error":"Command plugin:process|restart not found"})"},
      {"an unknown plugin", "plugin:nope|x", R"({"ok":false,"error":"Command plugin:nope|x not found"})"},
      {"no bar", "plugin:echo", R"({"ok":false,"error":"Command plugin:echo not found"})"},
      {"a plugin gets its own command", "plugin:echo|say", R"({"ok":true,"value":"say {}"})"},
      {"quotes in a name stay JSON", "a\"b", R"({"ok":false,"error":"Command a\"b not found"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(call(r, c.cmd), c.want);
  }
}

}  // namespace
}  // namespace orv::desktop
