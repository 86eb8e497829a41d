// Key packages that anyone signed in may claim, between real engines over
// the test relay on 127.0.0.1: a stranger (a real engine of an identity
// nobody befriended) claiming every package of B's devices, again after B
// tops up, never keeps B out of a new group or a room, because each device
// keeps a last-resort package the relay hands out and keeps; a member who
// still has no package is left out of a creation without failing it for
// the others. And a room whose group was taken from a friend's Welcome
// before joins were recorded is repaired by an own device's Welcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/group_steps.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/groups/group_engine/welcome.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/conversation_world.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;
using testing::locked;

// relay_packages_left is how many ordinary key packages the relay still
// holds for m's device.
uint32_t relay_packages_left(GroupMember& m) {
  auto stock = locked(m, [](Engine& e, UnlockedSession& s) { return count_relay_keys(e, s, {}); });
  EXPECT_TRUE(stock.has_value());
  return stock ? stock->key_packages : 0;
}

// drain has `stranger` claim of's packages until none of of's devices has
// an ordinary one left; each claim still answers (the last-resort ones).
void drain(GroupMember& stranger, ConversationWorld& w, GroupMember& of) {
  for (int i = 0; i < 64; ++i) {
    bool left = false;
    for (GroupMember* d : w.devices_of(of)) left = left || relay_packages_left(*d) > 0;
    if (!left) return;
    auto claimed = locked(stranger, [&](Engine& e, UnlockedSession& s) {
      return claim_member_key_packages(e, s, of.identity);
    });
    ASSERT_TRUE(claimed.has_value()) << claimed.error().code();
  }
  FAIL() << "the packages never ran out";
}

void join_all(ConversationWorld& w, GroupMember& of) {
  for (GroupMember* d : w.devices_of(of)) w.mailbox_pass(*d);
}

TEST(DrainedPackages, AStrangerDrainingBsPackagesNeverKeepsBOutOfANewGroupOrARoom) {
  ConversationWorld w(4);
  GroupMember& a = w[0];
  GroupMember& b1 = w[1];
  GroupMember& c = w[2];
  GroupMember& stranger = w[3];
  GroupMember& b2 = w.add_device("person_b", &b1);
  w.publish_all();
  w.befriend(a, b1);
  w.befriend(a, c);

  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE("creation " + std::to_string(attempt) + " after a drain");
    // B tops its stock up between the attempts, and the stranger drains it
    // again every time.
    if (attempt > 0) {
      w.upload_packages(b1, 2);
      w.upload_packages(b2, 2);
    }
    drain(stranger, w, b1);
    if (HasFatalFailure()) return;
    std::vector<Key32> unreachable{Key32{}};
    auto room = create_group(*a.engine, {b1.identity}, "after a drain", {}, &unreachable);
    ASSERT_TRUE(room.has_value()) << room.error().code();
    EXPECT_TRUE(unreachable.empty());
    join_all(w, b1);
    GroupWorld::check_converged(*room, {&a, &b1, &b2}, "drained " + std::to_string(attempt));
  }

  {
    SCOPED_TRACE("adding B to a room after a drain");
    auto room = create_group(*a.engine, {c.identity}, "with c");
    ASSERT_TRUE(room.has_value()) << room.error().code();
    w.mailbox_pass(c);
    drain(stranger, w, b1);
    if (HasFatalFailure()) return;
    std::vector<EngineEvent> events;
    auto added = locked(a, [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, *room, {b1.identity}, events);
    });
    ASSERT_TRUE(added.has_value()) << added.error().code();
    ASSERT_TRUE(locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
    join_all(w, b1);
    GroupWorld::check_converged(*room, {&a, &c, &b1, &b2}, "b added after a drain");
  }
}

// outbox_item takes the one outbox entry of `from` for `to`.
records::OutboxItem outbox_item(GroupMember& from, const Key32& to) {
  auto listed = from.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
  EXPECT_TRUE(listed.has_value());
  if (listed) {
    for (const auto& e : *listed) {
      if (e.key.size() == 48 && std::equal(to.begin(), to.end(), e.key.span().begin() + 16)) {
        return *records::OutboxItem::from_versioned(e.value.span());
      }
    }
  }
  ADD_FAILURE() << "no outbox entry";
  return {};
}

TEST(DrainedPackages, AnOldWelcomeToALastResortPackageServedAgainAfterARemovalBringsNothingBack) {
  ConversationWorld w(4);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& stranger = w[3];
  w.publish_all();
  w.befriend(a, b);
  w.befriend(a, c);
  auto room = create_group(*a.engine, {c.identity}, "once");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  w.mailbox_pass(c);
  drain(stranger, w, b);
  if (HasFatalFailure()) return;
  std::vector<EngineEvent> events;
  ASSERT_TRUE(locked(a, [&](Engine& e, UnlockedSession& s) {
    return add_group_members(e, s, *room, {b.identity}, events);
  }).has_value());
  const records::OutboxItem welcome = outbox_item(a, b.identity);
  ASSERT_TRUE(locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
  w.mailbox_pass(b);
  ASSERT_EQ(GroupWorld::record(b, *room)->state, GroupState::kActive) << "joined with the last-resort package";

  ASSERT_TRUE(remove_from_group(*a.engine, *room, {b.identity}).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(b, *room).has_value());
  ASSERT_EQ(GroupWorld::record(b, *room)->state, GroupState::kLeft);
  // The same Welcome again (its package still opens it).
  const WelcomeOutcome again = b.with_session([&](UnlockedSession& s) {
    return join_group_from_welcome(*b.engine, s, WelcomeSender{a.identity, a.device}, welcome);
  });
  EXPECT_EQ(again.kind, WelcomeOutcome::Kind::kIgnored);
  EXPECT_EQ(GroupWorld::record(b, *room)->state, GroupState::kLeft) << "the replay opens nothing";

  // Added again, b is back, with the same last-resort package.
  drain(stranger, w, b);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(locked(a, [&](Engine& e, UnlockedSession& s) {
    return add_group_members(e, s, *room, {b.identity}, events);
  }).has_value());
  ASSERT_TRUE(locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
  w.mailbox_pass(b);
  GroupWorld::check_converged(*room, {&a, &b, &c}, "added again");
}

TEST(DrainedPackages, AMemberWithoutAnyPackageIsLeftOutAndTheOthersAreIn) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  w.publish_all();
  // d has a device list but never published a key package, not even a
  // last-resort one.
  GroupMember& d = w.add_device("person_d");
  w.publish_list(d);
  w.befriend(a, b);
  w.befriend(a, c);
  w.befriend(a, d);

  std::vector<Key32> unreachable;
  auto room = create_group(*a.engine, {b.identity, d.identity, c.identity}, "without d", {}, &unreachable);
  ASSERT_TRUE(room.has_value()) << room.error().code();
  EXPECT_EQ(unreachable, std::vector<Key32>{d.identity}) << "d is named as not added";
  w.mailbox_pass(b);
  w.mailbox_pass(c);
  GroupWorld::check_converged(*room, {&a, &b, &c}, "without d");
  std::vector<Key32> in = GroupWorld::members(a, *room);
  EXPECT_EQ(std::find(in.begin(), in.end(), d.identity), in.end());

  {
    SCOPED_TRACE("adding d alone: nobody reachable is the error the page shows");
    std::vector<EngineEvent> events;
    auto added = locked(a, [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, *room, {d.identity}, events);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::no_device_to_reach());
    auto alone = create_group(*a.engine, {d.identity}, "only d");
    ASSERT_FALSE(alone.has_value());
    EXPECT_EQ(alone.error(), EngineError::no_device_to_reach());
  }
  {
    SCOPED_TRACE("once d publishes, d can be added");
    w.upload_packages(d, 1);
    std::vector<EngineEvent> events;
    std::vector<Key32> none{Key32{}};
    auto added = locked(a, [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, *room, {d.identity}, events, {}, &none);
    });
    ASSERT_TRUE(added.has_value()) << added.error().code();
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
    w.mailbox_pass(d);
    GroupWorld::check_converged(*room, {&a, &b, &c, &d}, "with d");
  }
}

// make_group_under has `maker` make a group of its own under room's id and
// bring in every device of `target` the relay hands a package out for, as
// any friend who learned the id could.
void make_group_under(ConversationWorld& w, GroupMember& maker, const Id16& room, GroupMember& target) {
  GroupWorld::create_group_under(maker, room, "not yours");
  ASSERT_TRUE(GroupWorld::commit_pending(maker, room).has_value());
  auto added = maker.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    GroupSteps& groups = maker.engine->group_steps();
    std::vector<Bytes> packages = ORV_TRY(groups.claim_member_key_packages(*maker.engine, s, target.identity, {}));
    std::vector<EngineEvent> events;
    return groups.commit_group_change(*maker.engine, s, events, room, {target.identity}, std::move(packages), {});
  });
  ASSERT_TRUE(added.has_value()) << added.error().code();
  w.mailbox_pass(maker);  // sends the Welcomes
}

// forget_joined_at drops m's record of how it joined room, as a device
// that joined before such records were kept holds it.
void forget_joined_at(GroupMember& m, const Id16& room) {
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
    return s.identity().store->kv_delete(kOwnJoinedAtNs, room);
  }).has_value());
}

Id16 stream_of(GroupMember& m, const Id16& room) {
  std::optional<GroupRecord> r = GroupWorld::record(m, room);
  EXPECT_TRUE(r.has_value());
  return r ? r->relay_group : Id16{};
}

TEST(DrainedPackages, ARoomTakenFromAFriendsWelcomeBeforeJoinsWereRecordedIsRepairedByAnOwnDevice) {
  ConversationWorld w(4);
  GroupMember& a1 = w[0];
  GroupMember& b1 = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  w.publish_all();
  w.befriend_all();
  for (GroupMember* m : {&a1, &b1, &c, &d}) w.mailbox_pass(*m);
  auto room = create_group(*a1.engine, {b1.identity}, "real");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  w.mailbox_pass(b1);

  // A2 is linked once R is made, so only A1's upkeep brings it in.
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_list(a1);
  w.upload_packages(a2, 4);
  for (GroupMember* f : {&b1, &c, &d}) w.befriend(a1, *f);
  w.mailbox_pass(a2);

  // C brings A2 into a group of its own under R's id before A1's upkeep
  // adds A2; A2 then holds it as a device of an earlier version would, with
  // no record of whose Welcome it came from.
  make_group_under(w, c, *room, a1);
  w.mailbox_pass(a2);
  ASSERT_EQ(stream_of(a2, *room), stream_of(c, *room)) << "A2 took C's group";
  forget_joined_at(a2, *room);

  {
    SCOPED_TRACE("a friend's Welcome to another group under the id still changes nothing");
    const Id16 real = stream_of(a1, *room);
    make_group_under(w, d, *room, a1);
    w.mailbox_pass(a2);
    EXPECT_EQ(stream_of(a2, *room), stream_of(c, *room));
    w.mailbox_pass(a1);
    EXPECT_EQ(stream_of(a1, *room), real) << "A1 keeps R";
  }

  // A1's upkeep adds A2 to R; its Welcome, to another stream, replaces the
  // group A2 took from C.
  w.mailbox_pass(a1);
  w.mailbox_pass(a1);
  w.mailbox_pass(a2);
  ASSERT_EQ(stream_of(a2, *room), stream_of(a1, *room)) << "A2 follows R's stream";
  for (GroupMember* m : {&a1, &b1, &a2}) w.mailbox_pass(*m);
  GroupWorld::check_converged(*room, {&a1, &a2, &b1}, "repaired");

  {
    SCOPED_TRACE("repaired, and again without a record: a friend's Welcome still never replaces it");
    forget_joined_at(a2, *room);
    make_group_under(w, c, *room, a1);
    w.mailbox_pass(a2);
    EXPECT_EQ(stream_of(a2, *room), stream_of(a1, *room));
  }
}

TEST(DrainedPackages, AGroupMadeHereWithoutARecordIsNotReplacedByAnOwnDevicesOtherGroup) {
  // A1 made R (before joins were recorded, a made group has no record
  // either); A2 holds a group under R's id, as a device brought into a
  // friend's group would, and brings A1 in: A1 keeps the group it made.
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& b1 = w[1];
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_all();
  w.befriend_all();
  for (GroupMember* m : {&a1, &a2, &a1, &b1}) w.mailbox_pass(*m);
  auto room = create_group(*a1.engine, {b1.identity}, "mine");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  w.mailbox_pass(b1);
  const Id16 held = stream_of(a1, *room);
  forget_joined_at(a1, *room);
  make_group_under(w, a2, *room, a1);
  w.mailbox_pass(a1);
  EXPECT_EQ(stream_of(a1, *room), held);
  GroupWorld::check_converged(*room, {&a1, &b1}, "kept");
}

}  // namespace
}  // namespace orv::engine
