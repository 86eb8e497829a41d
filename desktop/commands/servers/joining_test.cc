// create_invite, join_server and add_to_server through the command bridge,
// as the page sends them: arguments read before the engine is looked at,
// and an invite made on one desktop taken by another on the test relay.
#include "desktop/commands/servers/joining.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

const std::string kServer = std::string(32, 'a');
const std::string kMember = std::string(64, 'b');

TEST(JoiningCommands, ArgumentsAreReadBeforeTheEngine) {
  Desk bare;
  EXPECT_EQ(bare.call("create_invite", R"({"server":"xyz","expiresAtMs":1,"maxUses":null})"), invalid("server"));
  EXPECT_EQ(bare.call("create_invite", R"({"server":")" + kServer + R"(","expiresAtMs":1,"maxUses":null})"),
            "err " + kNotConfigured);
  EXPECT_EQ(bare.call("join_server", R"({"inviteToken":"not a token"})"), invalid("invite"));
  EXPECT_EQ(bare.call("add_to_server", R"({"server":")" + kServer + R"(","members":["00"]})"), invalid("members"));
  EXPECT_EQ(bare.call("add_to_server", R"({"server":"00","members":[]})"), invalid("server"));
  EXPECT_EQ(bare.call("add_to_server", R"({"server":")" + kServer + R"(","members":[")" + kMember + R"("]})"),
            "err " + kNotConfigured);
}

TEST(JoiningCommands, InviteMadeOnOneDesktopIsTakenByAnother) {
  AdminWorld world;
  const std::string made = world.owner.call("create_server", R"({"name":"Guild"})");
  ASSERT_EQ(made.rfind("ok \"", 0), 0u) << made;
  const std::string server = made.substr(4, 32);
  EXPECT_EQ(world.owner.call("create_invite", R"({"server":")" + server + R"(","expiresAtMs":1,"maxUses":null})"),
            invalid("invite"));
  EXPECT_EQ(world.owner.call("create_invite",
                             R"({"server":")" + server + R"(","expiresAtMs":99999999999999,"maxUses":0})"),
            invalid("invite"));
  const std::string token =
      world.owner.call("create_invite", R"({"server":")" + server + R"(","expiresAtMs":99999999999999,"maxUses":2})");
  ASSERT_EQ(token.rfind("ok \"", 0), 0u) << token;
  const std::string text = token.substr(4, token.size() - 5);
  const uint64_t requests = world.requests(RouteId::kPostMailboxRequest);
  EXPECT_EQ(world.owner.call("join_server", R"({"inviteToken":")" + text + "\"}"), invalid("invite"))
      << "one's own invite";
  EXPECT_EQ(world.bob.call("join_server", R"({"inviteToken":")" + text + "\"}"), "ok \"" + server + "\"")
      << "the answer names the server the invite is for";
  EXPECT_EQ(world.requests(RouteId::kPostMailboxRequest), requests + 1);
}

}  // namespace
}  // namespace orv::desktop
