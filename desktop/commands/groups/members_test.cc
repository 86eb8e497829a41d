// add_to_group and remove_from_group through the command bridge between
// real desktops on the test relay: argument reading in the page's order, a
// friend taken out of a conversation and brought back, and a friend none
// of whose devices can be reached named in the answers of create_group_dm
// and add_to_group while the others are added.
#include "desktop/commands/groups/members.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/records/names.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the desks and expected errors

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

const std::string kNoDeviceToReach =
    R"(err {"code":17,"kind":"no_device_to_reach","message":"none of the recipient's devices can be sent to yet","field":null})";

// added is the answer of create_group_dm and add_to_group.
std::string added(const std::string& room, const std::string& left_out) {
  return R"(ok {"room":")" + room + R"(","leftOut":)" + left_out + "}";
}

std::string args(const std::string& room, const std::string& members) {
  return R"({"room":")" + room + R"(","members":)" + members + "}";
}

// Friends: Alice and Bob, friends on one test relay.
struct Friends {
  Friends() {
    test_relay::Options o;
    o.clock = &clock;
    auto started = test_relay::TestRelay::start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    relay = std::move(started).value();
    const auto id = relay->relay_id();
    config = R"({"config":{"relayUrl":")" + relay->base_url() + R"(","relayId":")" +
                               hex_encode(ByteView(id.data(), id.size())) +
                               R"(","sfu":null,"autoCheckUpdates":true}})";
    for (Desk* d : {&alice, &bob}) EXPECT_EQ(d->call("save_config", config), "ok null");
    alice_hex = AdminWorld::sign_up(alice, "alice", "Alice_1");
    bob_hex = AdminWorld::sign_up(bob, "bob", "Bob_1");
    EXPECT_EQ(alice.call("send_friend_request", R"({"username":"bob_1"})").rfind("ok ", 0), 0u);
    pass(bob);
    EXPECT_EQ(bob.call("accept_friend_request", R"({"identity":")" + alice_hex + R"("})").rfind("ok ", 0), 0u);
    pass(alice);
  }
  static void pass(Desk& d) {
    auto r = engine::process_inbox(*d.w.engine());
    ASSERT_TRUE(r) << r.error().display();
  }

  TestClock clock{SystemClock::instance().now_unix_ms()};
  std::unique_ptr<test_relay::TestRelay> relay;
  Desk alice;
  Desk bob;
  std::string alice_hex, bob_hex;
  std::string config;  // the save_config payload naming the relay
};

TEST(GroupMemberCommands, ArgumentsAreReadRoomFirstBeforeTheEngine) {
  Desk bare;  // no configuration: the arguments are read all the same
  const std::string room(32, 'a');
  const std::string member = "\"" + std::string(64, 'b') + "\"";
  struct Case {
    const char* why;
    std::string payload;
    std::string answer;
  };
  const Case cases[] = {
      {"a room of 31 hex digits", args(std::string(31, 'a'), "[" + member + "]"), invalid("room")},
      {"a bad room before a bad member", args("zz", R"(["abc"])"), invalid("room")},
      {"a member that is not 64 hex digits", args(room, "[" + member + R"(,"abc"])"), invalid("members")},
  };
  for (const char* command : {"add_to_group", "remove_from_group"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(command) + ": " + c.why);
      EXPECT_EQ(bare.call(command, c.payload), c.answer);
    }
    SCOPED_TRACE(command);
    EXPECT_EQ(bare.call(command, args(room, "[" + member + "]")).rfind(R"(err {"code":2001)", 0), 0u)
        << "not configured once the arguments read";
  }
}

TEST(GroupMemberCommands, AFriendTakenOutOfAConversationAndBroughtBack) {
  Friends f;
  const std::string bob = "[\"" + f.bob_hex + "\"]";
  EXPECT_EQ(f.alice.call("add_to_group", args(std::string(32, '0'), bob)), invalid("room"));
  const std::string made = f.alice.call("create_group_dm", R"({"members":)" + bob + R"(,"name":"g"})");
  ASSERT_EQ(made.rfind(R"(ok {"room":")", 0), 0u) << made;
  const std::string room = made.substr(12, 32);
  EXPECT_EQ(made, added(room, "[]")) << "everyone reached";

  EXPECT_EQ(f.alice.call("add_to_group", args(room, bob)), invalid("members")) << "already in";
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, "[\"" + f.alice_hex + "\"]")), invalid("members"));
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, bob)), "ok null");
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, bob)), invalid("members")) << "a former member";
  EXPECT_EQ(f.alice.call("add_to_group", args(room, bob)), added(room, "[]"));
}

// drain claims every key package of `of`'s devices, its last-resort ones
// forgotten first, as for a device that never published one, so that none
// of its devices can be reached until it tops its packages up.
void drain(Friends& f, Desk& by, const std::string& of_hex) {
  auto parsed = records::parse_hex32(of_hex);
  ASSERT_TRUE(parsed.has_value());
  const records::Key32 of = *parsed;
  ASSERT_TRUE(f.relay->drop_last_resort_packages(of));
  auto engine = by.w.engine();
  for (int claims = 0;; ++claims) {
    ASSERT_LT(claims, 1000) << "the packages never ran out";
    engine::SessionGuard g = engine->lock_session();
    auto claimed = engine::claim_member_key_packages(*engine, **engine->unlocked_session(g), of);
    if (!claimed) {
      ASSERT_EQ(claimed.error(), records::EngineError::no_device_to_reach()) << claimed.error().display();
      return;
    }
  }
}

TEST(GroupMemberCommands, AFriendWhoCannotBeReachedYetIsNamedAndTheOthersAreAdded) {
  Friends f;
  Desk carol;
  ASSERT_EQ(carol.call("save_config", f.config), "ok null");
  const std::string carol_hex = AdminWorld::sign_up(carol, "carol", "Carol_1");
  ASSERT_EQ(f.alice.call("send_friend_request", R"({"username":"carol_1"})").rfind("ok ", 0), 0u);
  Friends::pass(carol);
  ASSERT_EQ(carol.call("accept_friend_request", R"({"identity":")" + f.alice_hex + R"("})").rfind("ok ", 0), 0u);
  Friends::pass(f.alice);
  ASSERT_NO_FATAL_FAILURE(drain(f, f.bob, carol_hex));

  const std::string both = "[\"" + f.bob_hex + "\",\"" + carol_hex + "\"]";
  const std::string carol_only = "[\"" + carol_hex + "\"]";
  const std::string made = f.alice.call("create_group_dm", R"({"members":)" + both + R"(,"name":"g"})");
  ASSERT_EQ(made.rfind(R"(ok {"room":")", 0), 0u) << made;
  const std::string room = made.substr(12, 32);
  EXPECT_EQ(made, added(room, carol_only)) << "Carol named as left out, the group made with Bob";
  const std::string in = "[\"" + std::min(f.alice_hex, f.bob_hex) + "\",\"" + std::max(f.alice_hex, f.bob_hex) + "\"]";
  EXPECT_EQ(f.alice.call("group_members", R"({"room":")" + room + R"("})"), "ok " + in);

  struct Case {
    const char* why;
    const char* command;
    std::string payload;
  };
  const Case nobody[] = {
      {"adding only Carol", "add_to_group", args(room, carol_only)},
      {"a group of only Carol", "create_group_dm", R"({"members":)" + carol_only + R"(,"name":"c"})"},
  };
  for (const Case& c : nobody) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(f.alice.call(c.command, c.payload), kNoDeviceToReach) << "nobody reachable is still the error";
  }
  EXPECT_EQ(f.alice.call("groups").find(R"("name":"c")"), std::string::npos) << "no group made of nobody";

  // Carol opens Orvane again: her pass tops her packages up.
  Friends::pass(carol);
  EXPECT_EQ(f.alice.call("add_to_group", args(room, carol_only)), added(room, "[]"));
  const std::string members = f.alice.call("group_members", R"({"room":")" + room + R"("})");
  EXPECT_NE(members.find(carol_hex), std::string::npos) << members;
}

}  // namespace
}  // namespace orv::desktop
