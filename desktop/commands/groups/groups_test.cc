// The group commands through the command bridge on the test relay: their
// argument reading, limits and answers as the page receives them (the
// engine's steps themselves are tested with the group conversations).
#include "desktop/commands/groups/groups.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/random.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/hub/room_records/group_records.h"

#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors

// The whole refusal as the page gets it: invalid("room") is the text with code 7 and the message
// "invalid room", so a change of wording or field order fails the tests.
std::string invalid(const std::string& field) {
  return R"(err {"code":7,"kind":"invalid_input","message":"invalid )" + field + R"(","field":null})";
}

// Bob has an account here but is no friend, which the last row relies on. The second row names him
// too and is still refused for its name, so the name is checked before the friendship. Only the
// last refusal says "member"; the other rows about members say "members".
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

// register_group gives the desk's identity a group of its own on the relay.
records::Id16 register_group(Desk& d, const std::string& name, records::GroupKind kind) {
  // A fresh random id for each call, so a test cannot know how its rooms compare with one another.
  const records::Id16 room = *crypto::random_array<16>();
  auto engine = d.w.engine();
  // The session is used only under this guard. It ends with the function, so the commands a test
  // calls next can take the same lock.
  engine::SessionGuard g = engine->lock_session();
  auto made = engine::register_group(*engine, **engine->unlocked_session(g), room, name, kind, {});
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().display());
  return room;
}

std::string quoted(const records::Id16& room) { return "\"" + records::hex16_string(room) + "\""; }

TEST(GroupCommands, GroupsMembersAndLeavingAnswerThePage) {
  AdminWorld world;
  Desk& alice = world.owner;
  EXPECT_EQ(alice.call("groups"), "ok []");
  const records::Id16 plain = register_group(alice, "plain", records::group_kind::Kind0{});
  const records::Id16 solo = register_group(alice, "solo", records::group_kind::Kind0{});
  // A channel's group is registered the same way but is not a group conversation: neither accepted
  // answer of the groups command below lists it.
  register_group(alice, "channel", records::group_kind::Channel{records::Id16{0x5e}});

  const std::string me = "[\"" + world.owner_identity + "\"]";
  EXPECT_EQ(alice.call("group_members", R"({"room":)" + quoted(plain) + "}"), "ok " + me);
  const uint64_t posts = world.requests(test_relay::RouteId::kPostGroupMessage);
  EXPECT_EQ(alice.call("leave_group", R"({"room":)" + quoted(solo) + "}"), "ok null");
  EXPECT_EQ(world.requests(test_relay::RouteId::kPostGroupMessage), posts) << "nobody else to tell";
  EXPECT_EQ(alice.call("group_members", R"({"room":)" + quoted(solo) + "}"), "ok []");
  // A group once left stays listed, but leaving it again is refused like an unknown room.
  EXPECT_EQ(alice.call("leave_group", R"({"room":)" + quoted(solo) + "}"), invalid("room"));

  const std::string plain_dto = R"({"room":")" + records::hex16_string(plain) + R"(","name":"plain","members":)" +
                                me + R"(,"active":true,"removedBy":null,"unreadable":false})";
  const std::string solo_dto =
      R"({"room":")" + records::hex16_string(solo) + R"(","name":"solo","members":[],"active":false,"removedBy":null,"unreadable":false})";
  const std::string listed = alice.call("groups");
  // Room ids are random and the answer is in the store's order, so either order is right.
  EXPECT_TRUE(listed == "ok [" + plain_dto + "," + solo_dto + "]" || listed == "ok [" + solo_dto + "," + plain_dto + "]")
      << listed;

  struct Case {
    const char* why;
    const char* command;
    std::string payload;
  };
  // The well-formed room of 32 letters and the malformed one get the same answer, though the first
  // is refused by the engine and the second before it is asked.
  const Case cases[] = {
      {"members of an unknown room", "group_members", R"({"room":")" + std::string(32, 'a') + "\"}"},
      {"members of a room that is not 32 hex digits", "group_members", R"({"room":"abc"})"},
      {"leaving an unknown room", "leave_group", R"({"room":")" + std::string(32, 'a') + "\"}"},
      {"leaving a room that is not 32 hex digits", "leave_group", R"({"room":"zz"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(alice.call(c.command, c.payload), invalid("room"));
  }
}

TEST(GroupCommands, AMalformedRoomIsRefusedBeforeTheEngineIsLookedAt) {
  Desk unconfigured;
  EXPECT_EQ(unconfigured.call("group_members", R"({"room":"not hex"})"), invalid("room"));
  // Hex digits alone are not enough: these are 6 where 32 are needed.
  EXPECT_EQ(unconfigured.call("leave_group", R"({"room":"ABCDEF"})"), invalid("room"));
  // Capitals are read as hex digits too, so this room passes the parsing and the command fails
  // later, for want of an engine.
  const std::string well_formed = R"({"room":")" + std::string(32, 'A') + "\"}";
  EXPECT_NE(unconfigured.call("leave_group", well_formed), invalid("room")) << "no engine to ask";
}

}  // namespace
}  // namespace orv::desktop
