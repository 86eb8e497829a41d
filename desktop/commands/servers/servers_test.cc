// create_server through the command bridge on the test relay, as the page
// sends it: the name rule, distinct ids for equal names, and nothing stored
// when the name is refused.
#include "desktop/commands/servers/servers.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

std::string name_payload(const std::string& name) { return R"({"name":")" + name + "\"}"; }

TEST(ServerCommands, CreateServerChecksTheNameAndGivesDistinctIds) {
  AdminWorld world;
  Desk& alice = world.owner;
  const uint64_t registered = world.requests(RouteId::kPostGroup);
  struct Case {
    const char* why;
    std::string name;
  };
  const Case refused[] = {
      {"101 bytes", std::string(101, 'n')},
      {"empty", ""},
      {"only spaces", "   "},
      {"a control character", "a\\u0001b"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(alice.call("create_server", name_payload(c.name)), invalid("name"));
  }
  // Refused names reach neither the relay nor the store.
  EXPECT_EQ(world.requests(RouteId::kPostGroup), registered);

  const std::string first = alice.call("create_server", name_payload(std::string(100, 'n')));
  const std::string second = alice.call("create_server", name_payload(std::string(100, 'n')));
  ASSERT_EQ(first.rfind("ok \"", 0), 0u) << first;
  ASSERT_EQ(second.rfind("ok \"", 0), 0u) << second;
  EXPECT_EQ(first.size(), std::string("ok \"\"").size() + 32);
  EXPECT_NE(first, second);
  EXPECT_EQ(world.requests(RouteId::kPostGroup), registered + 2);
}

TEST(ServerCommands, CreateServerNeedsAnEngine) {
  Desk bare;
  EXPECT_EQ(bare.call("create_server", name_payload("Guild")), "err " + kNotConfigured);
}

}  // namespace
}  // namespace orv::desktop
