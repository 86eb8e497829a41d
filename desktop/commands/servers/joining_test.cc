// create_invite, join_server and add_to_server through the command bridge,
// as the page sends them: arguments read before the engine is looked at,
// an invite made on one desktop taken by another on the test relay, and the
// answer of add_to_server naming the friends who could not be added yet.
#include "desktop/commands/servers/joining.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/records/names.h"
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

// befriend has `from` ask `to` (named `to_username`) and `to` accept, each
// side's pass carrying the request and the answer.
void befriend(Desk& from, const std::string& from_hex, Desk& to, const std::string& to_username) {
  ASSERT_EQ(from.call("send_friend_request", R"({"username":")" + to_username + R"("})").rfind("ok ", 0), 0u);
  ASSERT_TRUE(engine::process_inbox(*to.w.engine()).has_value());
  ASSERT_EQ(to.call("accept_friend_request", R"({"identity":")" + from_hex + R"("})").rfind("ok ", 0), 0u);
  ASSERT_TRUE(engine::process_inbox(*from.w.engine()).has_value());
}

// The answer of add_to_server names the friends none of whose devices can
// be reached (Carol, whose packages are all gone, the last-resort one too)
// while the others (Bob) are added; once Carol opens Orvane again she is
// added and nobody is named.
TEST(JoiningCommands, AddToServerNamesWhoCouldNotBeAddedYet) {
  AdminWorld world;
  Desk carol;
  const auto id = world.relay->relay_id();
  ASSERT_EQ(carol.call("save_config", R"({"config":{"relayUrl":")" + world.relay->base_url() + R"(","relayId":")" +
                                          hex_encode(ByteView(id.data(), id.size())) +
                                          R"(","sfu":null,"autoCheckUpdates":true}})"),
            "ok null");
  const std::string carol_hex = AdminWorld::sign_up(carol, "carol", "Carol_1");
  ASSERT_NO_FATAL_FAILURE(befriend(world.owner, world.owner_identity, world.bob, "bob_1"));
  ASSERT_NO_FATAL_FAILURE(befriend(world.owner, world.owner_identity, carol, "carol_1"));
  const std::string made = world.owner.call("create_server", R"({"name":"Guild"})");
  ASSERT_EQ(made.rfind("ok \"", 0), 0u) << made;
  const std::string server = made.substr(4, 32);

  // Carol's packages all gone, as for a device that never published one.
  auto carol_key = records::parse_hex32(carol_hex);
  ASSERT_TRUE(carol_key.has_value());
  ASSERT_TRUE(world.relay->drop_last_resort_packages(*carol_key));
  {
    auto engine = world.bob.w.engine();
    for (int claims = 0;; ++claims) {
      ASSERT_LT(claims, 1000) << "the packages never ran out";
      engine::SessionGuard g = engine->lock_session();
      auto claimed = engine::claim_member_key_packages(*engine, **engine->unlocked_session(g), *carol_key);
      if (!claimed) {
        ASSERT_EQ(claimed.error(), records::EngineError::no_device_to_reach()) << claimed.error().display();
        break;
      }
    }
  }

  const std::string carol_only = "[\"" + carol_hex + "\"]";
  const auto add = [&](const std::string& members) {
    return world.owner.call("add_to_server", R"({"server":")" + server + R"(","members":)" + members + "}");
  };
  EXPECT_EQ(add("[\"" + world.bob_identity + "\",\"" + carol_hex + "\"]"),
            R"(ok {"room":")" + server + R"(","leftOut":)" + carol_only + "}")
      << "Carol named as left out, Bob added";
  EXPECT_EQ(add(carol_only).rfind(R"(err {"code":17,"kind":"no_device_to_reach")", 0), 0u)
      << "nobody reachable is the error";
  // Carol opens Orvane again: her pass tops her packages up.
  ASSERT_TRUE(engine::process_inbox(*carol.w.engine()).has_value());
  EXPECT_EQ(add(carol_only), R"(ok {"room":")" + server + R"(","leftOut":[]})");
}

}  // namespace
}  // namespace orv::desktop
