// The group list over real engines and the test relay: a plain group with
// two members, a left one and a channel's group, as list_groups reads them.
#include "core/engine/groups/group_engine/group_list.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

using testing::GroupWorld;

// set_state overwrites only the state field of the stored record and leaves the group's MLS state
// alone, so a test gets a left or leaving room without a leave going through the relay. The room
// must already have a record on m's device; a missing one fails the assertion as an internal
// error.
void set_state(testing::GroupMember& m, const Id16& room, GroupState state) {
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(*m.engine, s, room));
    if (!record) return Err(EngineError::internal());
    record->state = state;
    storage::WriteBatch batch;
    put_group_record(*record, batch);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  }));
}

TEST(ListGroups, PlainGroupsOnlyLeftOnesWithoutMembers) {
  GroupWorld w(2);
  const Id16 trip = w.create_group(w[0], "Trip");
  ASSERT_TRUE(w.add(w[0], trip, {&w[1]}));
  const Id16 old = w.create_group(w[0], "Old friends");
  const Id16 leaving = w.create_group(w[0], "Leaving");
  // Its room id is dropped because the test only needs it to be absent: four groups are made and
  // three must be listed.
  w.create_group(w[0], "a channel", records::group_kind::Channel{*crypto::random_array<16>()});
  set_state(w[0], old, GroupState::kLeft);
  set_state(w[0], leaving, GroupState::kLeaving);

  auto got = list_groups(*w[0].engine);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u) << "the channel's group is no conversation";
  // Entries are compared whole, members in order, and the list gives identities sorted, so the
  // expected pair is sorted too.
  std::vector<Key32> both = {w[0].identity, w[1].identity};
  std::sort(both.begin(), both.end());
  for (const GroupListEntry& g : *got) {
    SCOPED_TRACE(g.name);
    if (g.room == trip) {
      EXPECT_EQ(g, (GroupListEntry{trip, "Trip", both, true, std::nullopt, false}));
    } else if (g.room == old) {
      // w[0] is still a member in the MLS state, which set_state did not touch, so the empty
      // member list has to follow from the record's kLeft.
      EXPECT_EQ(g, (GroupListEntry{old, "Old friends", {}, false, std::nullopt, false}));
    } else {
      EXPECT_EQ(g, (GroupListEntry{leaving, "Leaving", {w[0].identity}, true, std::nullopt, false})) << "leaving is still active";
    }
  }

  // A group held whose MLS state is gone (only damage takes it) is listed
  // as unreadable, with no members; the rest of the list still reads.
  GroupRecord stray;
  // Only a record is written under this fresh id, with no MLS group behind it.
  stray.room = *crypto::random_array<16>();
  stray.name = "no state";
  ASSERT_TRUE(w[0].with_session([&](UnlockedSession& s) -> EngineResult<void> {
    storage::WriteBatch batch;
    put_group_record(stray, batch);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  }));
  auto with_stray = list_groups(*w[0].engine);
  ASSERT_TRUE(with_stray) << with_stray.error().display();
  ASSERT_EQ(with_stray->size(), 4u);
  for (const GroupListEntry& g : *with_stray) {
    if (g.room == stray.room) {
      EXPECT_EQ(g, (GroupListEntry{stray.room, "no state", {}, false, std::nullopt, true}));
    } else {
      EXPECT_FALSE(g.unreadable) << g.name;
    }
  }
}

TEST(ListGroups, NeedsAnUnlockedSession) {
  GroupWorld w(1);
  {
    // The guard lives only in this block, so the session lock is free again before list_groups
    // runs.
    SessionGuard g = w[0].engine->lock_session();
    w[0].engine->drop_unlocked_session(g);
  }
  auto got = list_groups(*w[0].engine);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), EngineError::locked());
}

}  // namespace
}  // namespace orv::engine
