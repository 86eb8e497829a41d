// A room's creator and its member each reading on two devices. A second
// device of the creator linked before the room was made comes in with the
// members, from the commit that makes the room; one linked after, by the
// creator's own-device upkeep. From then on every device of both accounts
// shows every message, in order and once, the creator's own posts from its
// other device among them. Real engines over the test relay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/group_stream_testing.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

using namespace stream_testing;

// shown_texts is the room as m's page lists it: each message's text,
// oldest first.
std::vector<std::string> shown_texts(GroupMember& m, const Id16& room) {
  auto listed = load_room_messages(*m.engine, room);
  EXPECT_TRUE(listed.has_value());
  std::vector<std::string> out;
  if (!listed) return out;
  for (const RoomMessage& msg : *listed)
    out.push_back(msg.content ? msg.content->text : std::string("<none>"));
  return out;
}

TEST(OwnDevicesStream, EveryDeviceOfTheCreatorAndOfTheMemberShowsEveryMessageInOrderOnce) {
  struct Row {
    const char* why;
    bool linked_before;  // else linked once the room is made
  };
  const Row rows[] = {
      {"the creator's second device linked before the room is made", true},
      {"the creator's second device linked after the room is made", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    GroupMember& a1 = w[0];
    GroupMember& b = w[1];
    GroupMember& b2 = w.add_device("", &b);
    GroupMember* a2 = nullptr;
    if (row.linked_before) a2 = &w.add_device("", &a1);
    w.publish_all();
    w.befriend_all();
    auto made = create_group(*a1.engine, {b.identity}, "two of a");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;

    if (!row.linked_before) {
      // Linked now: the account's list names the new device, which has
      // key packages on the relay and the account's friends.
      a2 = &w.add_device("", &a1);
      w.publish_list(a1);
      ConversationWorld::upload_packages(*a2, 2);
      w.befriend(a1, b);
    }
    ASSERT_FALSE(GroupWorld::record(*a2, room).has_value()) << "joined before its own pass";
    ASSERT_EQ(GroupWorld::members(a1, room).size(), 2u);
    // A device linked before gets its leaf with the members' devices; one
    // linked after waits for the creator's upkeep.
    std::optional<mls::Group> made_group = GroupWorld::group(a1, room);
    ASSERT_TRUE(made_group.has_value());
    EXPECT_EQ(member_leaves(*made_group).size(), row.linked_before ? 4u : 3u);

    // The creator's next pass brings its other device in; that device's
    // pass joins from the Welcome, and B's devices merge the addition.
    ASSERT_TRUE(everyone_in(w, a1, room)) << "a device never joined";
    const std::vector<GroupMember*> devices = {&a1, a2, &b, &b2};
    for (GroupMember* d : devices) {
      EXPECT_EQ(epoch_of(*d, room), epoch_of(a1, room));
      std::optional<mls::Group> g = GroupWorld::group(*d, room);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(member_leaves(*g).size(), 4u) << "a leaf for each device of both accounts";
    }

    // Each device posts in turn, having read what came before, so the
    // stamps order the posts as they were made.
    const std::vector<std::pair<GroupMember*, std::string>> posts = {
        {&a1, "a1 first"},  {&b, "b first"},  {a2, "a2 first"},  {&b2, "b2 first"},
        {&a1, "a1 second"}, {&b, "b second"}, {a2, "a2 second"}, {&b2, "b2 second"},
    };
    std::vector<std::string> expected;
    for (const auto& [from, text] : posts) {
      w.mailbox_pass(*from);
      post(*from, room, text);
      expected.push_back(text);
    }
    for (GroupMember* d : devices) {
      SCOPED_TRACE(d == &a1  ? "the creator's first device"
                   : d == a2 ? "the creator's second device"
                   : d == &b ? "the member's first device"
                             : "the member's second device");
      EXPECT_TRUE(passes_until(w, *d, [&] { return shown_texts(*d, room) == expected; }))
          << ::testing::PrintToString(shown_texts(*d, room));
      // Quiet passes afterwards show nothing twice.
      w.mailbox_pass(*d);
      EXPECT_EQ(shown_texts(*d, room), expected);
    }
    GroupWorld::check_converged(room, devices, "two devices of the creator");
  }
}

// The creator's second device, linked before the room is made, shows what
// is posted as soon as the room is made, before the creator's device has
// run a single pass: it comes in from the same commit as the members, and
// its Welcome goes out with theirs, so it reads the room from its first
// message.
TEST(OwnDevicesStream, ACreatorsDeviceLinkedBeforeShowsThePostsMadeBeforeTheCreatorsNextPass) {
  struct Row {
    const char* why;
    bool creator_first;  // else the creator posts once its pass read the others'
  };
  const Row rows[] = {
      {"the creator posts at once, before anyone joined", true},
      {"every other device joins and posts, then the creator after its pass", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    GroupMember& a1 = w[0];
    GroupMember& b = w[1];
    GroupMember& b2 = w.add_device("", &b);
    GroupMember& a2 = w.add_device("", &a1);
    w.publish_all();
    w.befriend_all();
    auto made = create_group(*a1.engine, {b.identity}, "made at once");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 room = *made;

    // From here the creator's device runs no pass until the other devices
    // posted; each of them joins by its own passes and then posts.
    std::vector<std::string> expected;
    if (row.creator_first) {
      post(a1, room, "a1 at once");
      expected.push_back("a1 at once");
    }
    for (GroupMember* d : {&b, &b2, &a2}) {
      ASSERT_TRUE(passes_until(w, *d, [&] { return GroupWorld::record(*d, room).has_value(); }))
          << (d == &a2 ? "the creator's second device" : "a member's device") << " never joined";
      const std::string text = d == &b ? "b joined" : d == &b2 ? "b2 joined" : "a2 joined";
      post(*d, room, text);
      expected.push_back(text);
    }
    if (!row.creator_first) {
      w.mailbox_pass(a1);
      post(a1, room, "a1 after its pass");
      expected.push_back("a1 after its pass");
    }

    const std::vector<GroupMember*> devices = {&a1, &a2, &b, &b2};
    for (GroupMember* d : devices) {
      SCOPED_TRACE(d == &a1   ? "the creator's first device"
                   : d == &a2 ? "the creator's second device"
                   : d == &b  ? "the member's first device"
                              : "the member's second device");
      EXPECT_TRUE(passes_until(w, *d, [&] { return shown_texts(*d, room) == expected; }))
          << ::testing::PrintToString(shown_texts(*d, room));
      // Quiet passes afterwards show nothing twice.
      w.mailbox_pass(*d);
      EXPECT_EQ(shown_texts(*d, room), expected);
      std::optional<mls::Group> g = GroupWorld::group(*d, room);
      ASSERT_TRUE(g.has_value());
      EXPECT_EQ(member_leaves(*g).size(), 4u) << "a leaf for each device of both accounts";
    }
    GroupWorld::check_converged(room, devices, "a creator's device linked before the room");
  }
}

}  // namespace
}  // namespace orv::engine
