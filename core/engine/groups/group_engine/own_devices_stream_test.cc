// A room's creator and its member each reading on two devices. Whether the
// creator's second device was linked before the room was made or after,
// the creator's own-device upkeep brings it in, and from then on every
// device of both accounts shows every message, in order and once, the
// creator's own posts from its other device among them. Real engines over
// the test relay.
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
    ASSERT_FALSE(GroupWorld::record(*a2, room).has_value())
        << "the room's creation adds the members alone";
    ASSERT_EQ(GroupWorld::members(a1, room).size(), 2u);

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

}  // namespace
}  // namespace orv::engine
