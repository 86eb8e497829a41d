// Group conversations in the room list, over real engines on the test relay
// on 127.0.0.1: every member lists the group while in it; the one who
// leaves keeps it while its removal waits for another member's commit and
// loses it once removed, while the others keep it with what it held.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/group_driver.h"
#include "desktop/commands/rooms/summaries.h"
#include "desktop/state/state.h"

namespace orv::desktop {
namespace {

using engine::testing::GroupMember;
using engine::testing::GroupWorld;
using records::Id16;
using records::Key32;

// Desktop gives one device's engine its desktop state, as the shell holds it.
struct Desktop {
  explicit Desktop(GroupMember& m)
      : state(new_desktop_state(m.dir->path() + "/config.json", m.dir->path(), std::nullopt, std::nullopt, m.engine)) {}

  // summary_of answers the room's entry in room_summaries, if listed.
  std::optional<dto::RoomSummaryDto> summary_of(const Id16& room) {
    auto listed = room_summaries(*state, {});
    EXPECT_TRUE(listed.has_value());
    if (!listed) return std::nullopt;
    for (const dto::RoomSummaryDto& s : *listed) {
      if (s.room_id == records::hex16_string(room)) return s;
    }
    return std::nullopt;
  }

  SharedState state;
};

TEST(GroupRoomSummaries, AGroupIsListedWhileInItAndGoneFromTheLeaverOnceLeft) {
  GroupWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 room = w.create_group(a, "trio");
  ASSERT_TRUE(w.add(a, room, {&b, &c}).has_value());
  ASSERT_EQ(w.deliver_outbox(a).size(), 2u);
  auto sent = GroupWorld::send(a, room, "hello");
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  for (GroupMember* m : {&b, &c}) ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());
  const std::string hello = records::hex16_string(engine::rooms::message_id(*sent));

  Desktop da(a), db(b), dc(c);
  auto check_listed = [&](Desktop& d, uint32_t unread, const char* who) {
    SCOPED_TRACE(who);
    std::optional<dto::RoomSummaryDto> s = d.summary_of(room);
    ASSERT_TRUE(s.has_value()) << "the group is in the room list";
    EXPECT_EQ(s->unread, unread);
    ASSERT_TRUE(s->last.has_value());
    EXPECT_EQ(s->last->id, hello);
  };
  check_listed(da, 0, "A, the author");
  check_listed(db, 1, "B");
  check_listed(dc, 1, "C");

  ASSERT_TRUE(engine::leave_group_room(*b.engine, room).has_value());
  check_listed(db, 1, "B, leaving: still a member until the removal is committed");

  ASSERT_TRUE(GroupWorld::catch_up(a, room).has_value());
  ASSERT_TRUE(w.commit_pending(a, room).has_value());
  for (GroupMember* m : {&b, &c}) ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());
  ASSERT_EQ(GroupWorld::record(b, room)->state, engine::GroupState::kLeft);
  EXPECT_FALSE(db.summary_of(room).has_value()) << "gone from the leaver's list";

  // The others keep the room as it was, without B among its members.
  check_listed(da, 0, "A, after B left");
  check_listed(dc, 1, "C, after B left");
  std::vector<Key32> remaining{a.identity, c.identity};
  std::sort(remaining.begin(), remaining.end());
  for (GroupMember* m : {&a, &c}) {
    auto members = engine::list_group_members(*m->engine, room);
    ASSERT_TRUE(members.has_value());
    EXPECT_EQ(*members, remaining);
  }

  // Leaving with no one else in the group takes the room off at once.
  const Id16 solo = w.create_group(a, "solo");
  ASSERT_TRUE(da.summary_of(solo).has_value());
  ASSERT_TRUE(engine::leave_group_room(*a.engine, solo).has_value());
  EXPECT_FALSE(da.summary_of(solo).has_value());
  EXPECT_TRUE(da.summary_of(room).has_value());
}

}  // namespace
}  // namespace orv::desktop
