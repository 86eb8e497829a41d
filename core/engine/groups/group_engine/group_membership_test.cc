// Adding friends to and removing members from group conversations, between
// real engines over the test relay on 127.0.0.1: the list checks before
// anything is sent, the commit through refusals and a lost relay, and what
// reaches the page and the outbox afterwards.
#include "core/engine/groups/group_engine/group_membership.h"

#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/testing/conversation_world.h"
#include "core/relay/records_error.h"

namespace orv::engine {
namespace {

using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;
using testing::locked;
using testing::refusal;

// A failed listing is recorded as a test failure and read as no rows, so a caller that expects
// zero rows cannot pass unnoticed on a store error.
std::vector<storage::KvEntry> entries(GroupMember& m, std::string_view ns) {
  auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(ns); });
  EXPECT_TRUE(listed.has_value());
  return listed ? std::move(listed).value() : std::vector<storage::KvEntry>{};
}

// Counts the rows that still hold a value. A row with an empty value is not a queued item, so zero
// means either no rows or only emptied ones.
size_t outbox_entries(GroupMember& m) {
  size_t n = 0;
  for (const auto& e : entries(m, kOutboxNs)) n += e.value.empty() ? 0 : 1;
  return n;
}

// True also when there are no rows at all: what matters is that no pending Welcome still has
// content.
bool only_empty_pending(GroupMember& m) {
  for (const auto& e : entries(m, kPendingWelcomeNs)) {
    if (!e.value.empty()) return false;
  }
  return true;
}

// A group that cannot be loaded gives an empty list, so a size check on the result fails instead
// of dereferencing nothing.
std::vector<Key32> members_of(GroupMember& m, const Id16& room) {
  auto g = GroupWorld::group(m, room);
  return g ? group_member_identities(*g) : std::vector<Key32>{};
}

// conversation starts a group of `by` with the given identities and lets
// each of them join through its mailbox pass.
Id16 conversation(ConversationWorld& w, GroupMember& by, const std::vector<GroupMember*>& with) {
  std::vector<Key32> ids;
  for (GroupMember* m : with) ids.push_back(m->identity);
  auto room = create_group(*by.engine, ids, "chat");
  EXPECT_TRUE(room.has_value()) << (room ? "" : std::string(room.error().code()));
  // The function returns a value, so it cannot use ASSERT. A failed creation is recorded above and
  // gives the zero id, with no mailbox passes run.
  if (!room) return Id16{};
  for (GroupMember* m : with) w.mailbox_pass(*m);
  return *room;
}

// set_kind rewrites the room's record on m's device with another kind.
void set_kind(GroupMember& m, const Id16& room, const records::GroupKind& kind) {
  // The record is dereferenced unchecked, so the room must exist on m's device. Only the kind
  // changes; name, state and the MLS group stay, which lets a test put the old kind back and go on
  // using the room.
  GroupRecord r = *GroupWorld::record(m, room);
  r.kind = kind;
  storage::WriteBatch batch;
  put_group_record(r, batch);
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }).has_value());
}

// Sums every route, so a claim, a commit or a delivery would each show as a difference. It counts
// the requests of all members, so nobody else may act between the two readings being compared.
uint64_t all_requests(ConversationWorld& w) {
  uint64_t n = 0;
  for (size_t i = 0; i < test_relay::kRouteCount; ++i) n += w.server->requests(static_cast<RouteId>(i));
  return n;
}

// The cap counts everyone in the group, a included. From 15 members, two new ones would make 17
// and are refused, one makes exactly 16 and is accepted, and after that a single further one is
// refused.
TEST(GroupMembership, AddingChecksTheListAgainstTheGroupAndTheCap) {
  // a, fourteen friends in the group, and x and y outside it.
  ConversationWorld w(17);
  w.publish_all();
  GroupMember& a = w[0];
  // x and y are made friends of a as well, so that their refusals below can only come from the
  // room, list and cap checks and not from the friend check.
  for (size_t i = 1; i < 17; ++i) w.befriend(a, w[i]);
  std::vector<Key32> fourteen;
  for (size_t i = 1; i <= 14; ++i) fourteen.push_back(w[i].identity);
  auto made = create_group(*a.engine, fourteen, "big");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  ASSERT_EQ(members_of(a, room).size(), 15u);
  GroupMember& x = w[15];
  GroupMember& y = w[16];

  struct Case {
    const char* why;
    std::vector<Key32> members;
    EngineError error;
  };
  // The first and third lists become empty once present members are stripped, and are refused like
  // the list that was empty from the start. The unknown room is refused earlier, when the room is
  // opened, before its list is looked at.
  const Case refused[] = {
      {"only this identity", {a.identity}, EngineError::invalid_input("members")},
      {"no one", {}, EngineError::invalid_input("members")},
      {"only present members", {w[3].identity, w[1].identity}, EngineError::invalid_input("members")},
      {"15 members and two new ones", {x.identity, y.identity}, EngineError::invalid_input("members")},
      {"an unknown room", {x.identity}, EngineError::invalid_input("room")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.why);
    const uint64_t before = all_requests(w);
    // The target is picked by the text of `why`. If that text changed in the table alone, the case
    // would go to the real room, where x is a valid sixteenth member and would be added.
    const Id16 target = std::string_view(c.why) == "an unknown room" ? Id16{0x42} : room;
    auto added = add_to_group(*a.engine, target, c.members);
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), c.error);
    EXPECT_EQ(all_requests(w), before) << "nothing claimed or sent";
    EXPECT_EQ(members_of(a, room).size(), 15u);
  }
  {
    SCOPED_TRACE("a friend named twice, with present members and this identity: the 16th");
    // Sorting and de-duplication leave x, a and w[2]; stripping the present members leaves x
    // alone, and 15 + 1 = 16 is within the cap.
    ASSERT_TRUE(add_to_group(*a.engine, room, {x.identity, a.identity, w[2].identity, x.identity}).has_value());
    EXPECT_EQ(members_of(a, room).size(), 16u);
    // add_to_group flushes the outbox itself after a successful commit, so the Welcome is already
    // gone when it returns.
    EXPECT_EQ(outbox_entries(a), 0u) << "delivered";
    w.mailbox_pass(x);
    ASSERT_TRUE(GroupWorld::group(x, room).has_value()) << "x joined";
  }
  {
    SCOPED_TRACE("sixteen: one more is over the cap");
    auto added = add_to_group(*a.engine, room, {y.identity});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::invalid_input("members"));
  }
}

TEST(GroupMembership, AddingRefusesServerRoomsReportsEventsOnFailureAndKeepsUndeliveredWelcomes) {
  ConversationWorld w(4);
  w.publish_all();
  GroupMember& a = w[0];
  w.befriend(a, w[1]);
  w.befriend(a, w[2]);
  // The request is still open on both sides, outgoing at a and incoming at w[3], so w[3] is not an
  // established friend.
  w.befriend(a, w[3], FriendState::kOutgoing, FriendState::kIncoming);
  const Id16 room = conversation(w, a, {&w[1]});
  {
    SCOPED_TRACE("a friend request beside a friend: nobody added, nothing claimed");
    const uint64_t before = all_requests(w);
    // w[2] alone would be accepted, but one unsuitable name refuses the whole list. The error is
    // "member", from the friend check, and not the "members" of the list and cap checks.
    auto added = add_to_group(*a.engine, room, {w[3].identity, w[2].identity});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::invalid_input("member"));
    EXPECT_EQ(all_requests(w), before);
    EXPECT_EQ(members_of(a, room).size(), 2u);
  }

  for (const records::GroupKind& kind :
       {records::GroupKind{records::group_kind::Kind1{}}, records::GroupKind{records::group_kind::Channel{Id16{7}}}}) {
    SCOPED_TRACE(kind.index());
    // Only a's record changes. The names used below are a friend outside the group and a present
    // member, so the kind is the one reason left to refuse either call.
    set_kind(a, room, kind);
    auto added = add_to_group(*a.engine, room, {w[2].identity});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::invalid_input("room"));
    auto removed = remove_from_group(*a.engine, room, {w[1].identity});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), EngineError::invalid_input("room"));
  }
  // Back to a kind the membership calls accept; otherwise the additions below would be refused as
  // "room".
  set_kind(a, room, records::group_kind::Kind0{});

  {
    SCOPED_TRACE("the commit fails after the catch-up brought b's message: the page still hears it");
    ASSERT_TRUE(GroupWorld::send(w[1], room, "hello").has_value());
    // Subscribed before the addition, because the gathered events are emitted inside that call,
    // before it returns its error.
    auto sub = subscribe_engine_events(*a.engine);
    // The commit and the copy sent again are both answered 503.
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(2));
    auto added = add_to_group(*a.engine, room, {w[2].identity});
    ASSERT_FALSE(added.has_value());
    bool heard = false;
    for (auto got = sub.try_recv(); got.has_value(); got = sub.try_recv()) {
      // Only the first alternative holds an engine event; std::get<0> below would throw on any
      // other.
      if (got->index() != 0) continue;
      if (const auto* m = std::get_if<event::Message>(&std::get<0>(*got))) heard = heard || m->room == room;
    }
    EXPECT_TRUE(heard);
    EXPECT_EQ(outbox_entries(a), 0u) << "nothing queued without an accepted commit";
  }
  {
    SCOPED_TRACE("the Welcome cannot be delivered: success, the item stays queued");
    // The failed attempt had got past its key-package claim to the commit, so w[2] uploads one
    // more package for this addition to claim.
    w.upload_packages(w[2], 1);
    // This fault has no count and lasts until clear_faults. It touches only the delivery route, so
    // the commit is accepted and just the Welcome stays behind.
    w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::dropped_connection());
    ASSERT_TRUE(add_to_group(*a.engine, room, {w[2].identity}).has_value());
    EXPECT_EQ(outbox_entries(a), 1u);
    w.server->clear_faults();
    // The queued Welcome goes out first, then w[2] joins from its mailbox and b reads the commit;
    // only then can all three hold the same group.
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) { return flush_group_outbox(*a.engine, s); }).has_value());
    w.mailbox_pass(w[2]);
    ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
    GroupWorld::check_converged(room, {&a, &w[1], &w[2]}, "after the later delivery");
  }
}

TEST(GroupMembership, RemovingChecksTheListThenCommitsThroughRefusals) {
  ConversationWorld w(6);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 room = conversation(w, a, {&w[1], &w[2], &w[3], &w[4], &w[5]});
  ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
  // Counts posted commits, refused ones included, so a difference between two readings is the
  // number of posts a change made.
  auto commits = [&] { return w.server->requests(RouteId::kPostGroupCommit); };

  {
    SCOPED_TRACE("refused before anything is sent");
    const Key32 stranger{0x55};
    struct Case {
      const char* why;
      std::vector<Key32> members;
    };
    // w[2] is a removable member in the last two lists, so they show that one bad name refuses the
    // whole list and that the good name is not removed on its own.
    const Case cases[] = {
        {"nobody", {}},
        {"this identity beside a member", {w[2].identity, a.identity}},
        {"someone who never was a member", {w[2].identity, stranger}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      const uint64_t before = all_requests(w);
      auto removed = remove_from_group(*a.engine, room, c.members);
      ASSERT_FALSE(removed.has_value());
      EXPECT_EQ(removed.error(), EngineError::invalid_input("members"));
      EXPECT_EQ(all_requests(w), before);
    }
  }
  {
    SCOPED_TRACE("a name twice, Conflict once: removed once by the second post");
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(1));
    const uint64_t before = commits();
    // The first post is refused and the second accepted, hence two posts. The repeated name is
    // dropped when the commit's list is built, so w[5] is taken out once and six members become
    // five.
    ASSERT_TRUE(remove_from_group(*a.engine, room, {w[5].identity, w[5].identity}).has_value());
    EXPECT_EQ(commits(), before + 2);
    EXPECT_EQ(members_of(a, room).size(), 5u);
    EXPECT_TRUE(only_empty_pending(a));
    EXPECT_EQ(outbox_entries(a), 0u) << "a removal queues nothing";
  }
  {
    SCOPED_TRACE("a former member");
    auto removed = remove_from_group(*a.engine, room, {w[5].identity});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), EngineError::invalid_input("members"));
  }
  {
    SCOPED_TRACE("b removed them first: nothing to do, nothing posted");
    ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
    ASSERT_TRUE(remove_from_group(*b.engine, room, {w[4].identity}).has_value());
    const uint64_t before = commits();
    // a has not read b's commit yet, so w[4] still passes the check against the present members.
    // The catch-up inside the change then takes w[4] out, no name is left to remove, and the
    // change ends before it posts. Without b's commit in between, this call would simply succeed.
    auto removed = remove_from_group(*a.engine, room, {w[4].identity});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), EngineError::invalid_input(kNothingToDo));
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(members_of(a, room).size(), 4u) << "b's removal was caught up";
  }
  {
    // A relay may hold a commit it answered Conflict for; this one says,
    // by the read key of each commit's epoch, that it holds none, so none
    // is kept that could land after the answer.
    SCOPED_TRACE("Conflict four times: relay_conflict, the epoch as it was, no commit kept");
    // All four posts of the change are refused, so it gives up with w[3] still a member; the next
    // block removes the same member.
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(4));
    const uint64_t before = commits();
    const uint64_t epoch = GroupWorld::group(a, room)->epoch();
    auto removed = remove_from_group(*a.engine, room, {w[3].identity});
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), EngineError::relay(RelayErrorCode::kConflict));
    // Pins the number behind the code: kConflict is 3, so adding 1000 gives 1003.
    EXPECT_EQ(1000 + static_cast<uint32_t>(removed.error().relay_code()), 1003u);
    EXPECT_EQ(commits(), before + 4);
    EXPECT_EQ(GroupWorld::group(a, room)->epoch(), epoch);
    EXPECT_EQ(GroupWorld::group(a, room)->pending_commit(), nullptr);
    EXPECT_TRUE(only_empty_pending(a));
    EXPECT_EQ(members_of(a, room).size(), 4u);
  }
  {
    SCOPED_TRACE("503 before it is handled: read for, sent again within the change, made");
    // Only the first post fails. The second carries the same commit and is accepted, so w[3]
    // leaves and four members become three. Two such answers in a row make a change fail, as the
    // addition test shows.
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(1));
    const uint64_t before = commits();
    auto removed = remove_from_group(*a.engine, room, {w[3].identity});
    ASSERT_TRUE(removed.has_value()) << removed.error().code();
    EXPECT_EQ(commits(), before + 2) << "the same commit, sent once more";
    EXPECT_EQ(GroupWorld::group(a, room)->pending_commit(), nullptr);
    EXPECT_EQ(members_of(a, room).size(), 3u);
  }
  for (GroupMember* m : {&b, &w[2]}) ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());
  for (GroupMember* gone : {&w[3], &w[4], &w[5]}) {
    // The catch-up is run twice and must succeed both times; the record is read only after the
    // second.
    ASSERT_TRUE(GroupWorld::catch_up(*gone, room).has_value());
    ASSERT_TRUE(GroupWorld::catch_up(*gone, room).has_value());
    EXPECT_EQ(GroupWorld::record(*gone, room)->state, GroupState::kLeft);
  }
  GroupWorld::check_converged(room, {&a, &b, &w[2]}, "after the removals");
}

// groups_entry is the list entry of `room` on m's device.
std::optional<GroupListEntry> groups_entry(GroupMember& m, const Id16& room) {
  auto listed = list_groups(*m.engine);
  EXPECT_TRUE(listed.has_value());
  // Nothing is returned both for a failed listing and for a room that is not listed, but the
  // failure has already been recorded by the check above.
  if (!listed) return std::nullopt;
  for (const GroupListEntry& e : *listed) {
    if (e.room == room) return e;
  }
  return std::nullopt;
}

// A member taken out by another member's commit keeps the room in its list,
// inactive and naming who did it, and its catch-up says it is out; one that
// left by its own choice is named by nobody.
TEST(GroupMembership, AMemberTakenOutIsToldWhoDidIt) {
  ConversationWorld w(4);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& d = w[3];
  const Id16 room = conversation(w, a, {&b, &c, &d});
  for (GroupMember* m : {&b, &c, &d}) ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());

  ASSERT_TRUE(remove_from_group(*b.engine, room, {c.identity}).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(d, room).has_value());
  // d reads c's removal before it leaves. In MLS a member cannot commit its own removal, so d's
  // leave needs a commit by someone else: a first catches up to see it and then commits it.
  ASSERT_TRUE(leave_group_room(*d.engine, room).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(a, room).has_value());
  ASSERT_TRUE(GroupWorld::commit_pending(a, room).has_value());

  struct Row {
    const char* why;
    GroupMember* member;
    std::optional<Key32> removed_by;
  };
  // Both were taken out by another member's commit, c by b's and d by a's. The second row
  // therefore checks that committing a leave does not get a named as the one who removed d.
  const Row rows[] = {
      {"removed by b", &c, b.identity},
      {"left by its own choice", &d, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Neither has read the commit that took it out until this catch-up, so the event and the
    // change to kLeft must both come from here.
    auto events = GroupWorld::catch_up(*row.member, room);
    ASSERT_TRUE(events.has_value());
    ASSERT_EQ(GroupWorld::record(*row.member, room)->state, GroupState::kLeft);
    bool told = false;
    for (const EngineEvent& e : *events) {
      const auto* changed = std::get_if<event::GroupMembersChanged>(&e);
      if (changed != nullptr && changed->room == room) {
        // One catch-up may bring several membership changes, so the result is gathered over all
        // events of this room instead of being taken from the first.
        told = told || std::find(changed->removed.begin(), changed->removed.end(), row.member->identity) !=
                           changed->removed.end();
      }
    }
    EXPECT_TRUE(told) << "the catch-up's event names this identity removed";
    std::optional<GroupListEntry> entry = groups_entry(*row.member, room);
    ASSERT_TRUE(entry.has_value()) << "the room stays in the list";
    // The entry has no members and is inactive, yet it is not marked unreadable: a room left in
    // the ordinary way differs from one whose state is damaged.
    EXPECT_EQ(*entry, (GroupListEntry{room, "chat", {}, false, row.removed_by, false}));
  }
  // a made the commit for d's leave and is still a member, so its own entry must name nobody.
  EXPECT_EQ(groups_entry(a, room)->removed_by, std::nullopt) << "nobody took a out";
  GroupWorld::check_converged(room, {&a, &b}, "after the removal and the leave");
}

}  // namespace
}  // namespace orv::engine
