// create_group_dm through the command bridge on the test relay: its
// argument reading and limits as the page receives them (the engine's
// creation itself is tested with the group conversations).
#include "desktop/commands/groups/groups.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

TEST(GroupCommands, CreateGroupDmReadsItsMembersAndChecksItsLimits) {
  AdminWorld world;
  Desk& alice = world.owner;
  const std::string bob = "\"" + world.bob_identity + "\"";
  const std::string own = "\"" + world.owner_identity + "\"";
  struct Case {
    const char* why;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"a member that is not 64 hex digits", R"({"members":["abc"],"name":"g"})", invalid("members")},
      {"a 101-byte name", R"({"members":[)" + bob + R"(],"name":")" + std::string(101, 'n') + "\"}",
       invalid("name")},
      {"no members", R"({"members":[],"name":"g"})", invalid("members")},
      {"the own identity", R"({"members":[)" + own + R"(],"name":"g"})", invalid("members")},
      {"someone who is no friend", R"({"members":[)" + bob + R"(],"name":"g"})", invalid("member")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(alice.call("create_group_dm", c.payload), c.answer);
  }
}

}  // namespace
}  // namespace orv::desktop
