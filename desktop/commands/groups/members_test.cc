// add_to_group and remove_from_group through the command bridge between two
// real desktops on the test relay: argument reading in the page's order,
// then a friend taken out of a conversation and brought back.
#include "desktop/commands/groups/members.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/inbox/mailbox.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the desks and expected errors

std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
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
    const std::string config = R"({"config":{"relayUrl":")" + relay->base_url() + R"(","relayId":")" +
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
  ASSERT_EQ(made.rfind("ok \"", 0), 0u) << made;
  const std::string room = made.substr(4, 32);

  EXPECT_EQ(f.alice.call("add_to_group", args(room, bob)), invalid("members")) << "already in";
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, "[\"" + f.alice_hex + "\"]")), invalid("members"));
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, bob)), "ok null");
  EXPECT_EQ(f.alice.call("remove_from_group", args(room, bob)), invalid("members")) << "a former member";
  EXPECT_EQ(f.alice.call("add_to_group", args(room, bob)), "ok null");
}

}  // namespace
}  // namespace orv::desktop
