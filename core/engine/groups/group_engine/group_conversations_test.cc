// Group conversations between real engines over the test relay on
// 127.0.0.1: claiming member key packages, catching up, committing changes
// through refusals and lost replies, the Welcome outbox, starting a
// conversation and adding friends to it. Welcomes travel as sealed
// envelopes and are joined by the recipients' real mailbox passes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>

#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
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

// Lists the rows of one namespace in m's store. A failed listing marks the test as failed and
// comes back empty, so a caller that expects no rows cannot pass on a read error.
std::vector<storage::KvEntry> entries(GroupMember& m, std::string_view ns) {
  auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(ns); });
  EXPECT_TRUE(listed.has_value());
  return listed ? std::move(listed).value() : std::vector<storage::KvEntry>{};
}

// Rows with an empty value are left out, so this can be lower than entries(m, kOutboxNs).size().
// Tests that need a row to be gone altogether compare entries instead.
size_t outbox_entries(GroupMember& m) {
  size_t n = 0;
  for (const auto& e : entries(m, kOutboxNs)) n += e.value.empty() ? 0 : 1;
  return n;
}

// True when there are no rows as well as when the rows left have empty values, since clearing a
// room's Welcome writes an empty value. One Welcome still waiting in one room makes it false.
bool only_empty_pending(GroupMember& m) {
  for (const auto& e : entries(m, kPendingWelcomeNs)) {
    if (!e.value.empty()) return false;
  }
  return true;
}

// conversation starts a group of w[0] with the given identities' first
// devices and lets every device of theirs join through its mailbox pass.
Id16 conversation(ConversationWorld& w, std::vector<GroupMember*> with) {
  std::vector<Key32> ids;
  for (GroupMember* m : with) ids.push_back(m->identity);
  auto room = create_group(*w[0].engine, ids, "chat");
  EXPECT_TRUE(room.has_value()) << (room ? "" : std::string(room.error().code()));
  // gtest's ASSERT macros need a function returning void, so a failed creation is recorded by the
  // EXPECT above and answered here with an all-zero id.
  if (!room) return Id16{};
  for (GroupMember* m : with) {
    std::vector<GroupMember*> all = w.devices_of(*m);
    for (GroupMember* d : all) w.mailbox_pass(*d);
  }
  return *room;
}

// Person b has two devices and c one, so the creation has to claim three packages and still make a
// single commit. Each joined device is then compared with the creator's own group, key by key.
TEST(GroupConversations, AStartsAGroupWithBsTwoDevicesAndCAndEveryoneJoinsInOneEpoch) {
  ConversationWorld w(3);
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  w.publish_all();
  w.befriend_all();
  // Drops what the setup sent, so that the loop over recorded requests below meets only the
  // creation's own posts.
  w.server->clear_recorded_requests();

  auto room = create_group(*w[0].engine, {w[2].identity, w[1].identity}, "trio");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), 1u) << "one commit";
  auto g = GroupWorld::group(w[0], *room);
  ASSERT_TRUE(g.has_value());
  // The creator's leaf plus b's two and c's one makes 4.
  EXPECT_EQ(member_leaves(*g).size(), 4u) << "three key packages in it";
  EXPECT_EQ(GroupWorld::record(w[0], *room)->commit_count, 1u);
  EXPECT_EQ(outbox_entries(w[0]), 0u) << "both items delivered and deleted";
  EXPECT_TRUE(only_empty_pending(w[0]));
  // Delivery is per identity, not per device: b's two devices share the one item, and both of
  // their passes below join from it.
  EXPECT_EQ(w.server->mailbox_sequences(w[1].identity).size(), 1u);
  EXPECT_EQ(w.server->mailbox_sequences(w[2].identity).size(), 1u);
  // The first commit's body: version 1, commit number 0, then the tokens.
  for (const auto& r : w.server->recorded_requests()) {
    if (r.route != RouteId::kPostGroupCommit) continue;
    ASSERT_GE(r.body.size(), 34u);
    EXPECT_EQ(r.body[0], 0x01);
    EXPECT_EQ(r.body[1], 0x00);
  }

  w.mailbox_pass(w[1]);
  w.mailbox_pass(b2);
  w.mailbox_pass(w[2]);
  std::vector<GroupMember*> everyone{&w[0], &w[1], &b2, &w[2]};
  for (GroupMember* m : everyone) {
    auto r = GroupWorld::record(*m, *room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "trio");
    auto mg = GroupWorld::group(*m, *room);
    ASSERT_TRUE(mg.has_value());
    // The post and read keys belong to an epoch, so equality with the creator's keys means the
    // device stands in the same epoch. `g` was loaded before anybody joined, so joining must not
    // have moved the group on.
    auto keys = group_epoch_keys(*mg);
    auto mine = group_epoch_keys(*g);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(Bytes(keys->post.span().begin(), keys->post.span().end()),
              Bytes(mine->post.span().begin(), mine->post.span().end()));
    EXPECT_EQ(Bytes(keys->read.span().begin(), keys->read.span().end()),
              Bytes(mine->read.span().begin(), mine->read.span().end()));
    EXPECT_EQ(group_member_identities(*mg), group_member_identities(*g));
  }
  GroupWorld::check_converged(*room, everyone, "after the creation");
}

// Each case breaks one limit, or two to show which is checked first, and names the error
// create_group gives for it. A refused case must not reach the relay's claim route.
TEST(GroupConversations, CreationChecksItsLimitsInOrder) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend(w[0], w[1]);
  // From w[0]'s side this friendship is only requested, which makes w[2] the pending friend of the
  // cases.
  w.befriend(w[0], w[2], FriendState::kOutgoing, FriendState::kIncoming);
  const Key32 self = w[0].identity;
  const Key32 b = w[1].identity;
  const Key32 pending = w[2].identity;
  std::vector<Key32> sixteen;
  // The first byte differs in each key, so all 16 survive the removal of duplicates and exceed
  // kMaxGroupMembers, 15. None of them is a friend either, yet the error expected is "members",
  // because the count is checked before friendship.
  for (uint8_t i = 0; i < 16; ++i) sixteen.push_back(Key32{i, 0xee});

  struct Case {
    const char* why;
    std::vector<Key32> members;
    size_t name_bytes;
    std::optional<EngineError> error;
  };
  // The first case also has an empty member list, so the answer "name" proves that the name check
  // runs first, at 101 bytes against a limit of 100. The last case sits just inside the limits:
  // 100 bytes, and {b, b}, which shrinks to one member.
  const Case cases[] = {
      {"101-byte name before bad members", {}, 101, EngineError::invalid_input("name")},
      {"no members", {}, 4, EngineError::invalid_input("members")},
      {"sixteen members", sixteen, 4, EngineError::invalid_input("members")},
      {"the own identity", {b, self}, 4, EngineError::invalid_input("members")},
      {"a pending friend", {b, pending}, 4, EngineError::invalid_input("member")},
      {"one friend named twice; a 100-byte name", {b, b}, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Read anew for each case, since the request counts run on through the whole test.
    const uint64_t claims = w.server->requests(RouteId::kClaimKeyPackages);
    auto room = create_group(*w[0].engine, c.members, std::string(c.name_bytes, 'n'));
    if (c.error) {
      ASSERT_FALSE(room.has_value());
      EXPECT_EQ(room.error(), *c.error);
      EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims) << "nothing claimed";
      continue;
    }
    ASSERT_TRUE(room.has_value()) << room.error().code();
    // {b, b} became one member before the claim, so one request goes out instead of two.
    EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims + 1) << "claimed once";
    EXPECT_EQ(group_member_identities(*GroupWorld::group(w[0], *room)).size(), 2u);
  }
}

// One refusal is made good by the retry with a new token; two use the retry up, and the refusal
// comes back to the caller.
TEST(GroupConversations, RegistrationIsRetriedOnceAfterUnauthorized) {
  for (uint32_t refusals : {1u, 2u}) {
    SCOPED_TRACE(refusals);
    // A new world each round, so that requests count from zero and the store holds no group from
    // the round before.
    ConversationWorld w(2);
    w.publish_all();
    w.befriend_all();
    w.server->set_fault(RouteId::kPostGroup, refusal(401, RelayErrorCode::kUnauthorized).for_times(refusals));
    auto room = create_group(*w[0].engine, {w[1].identity}, "g");
    // Two posts in both rounds: refused then accepted, or refused twice. A third would mean that
    // the retry repeats itself.
    EXPECT_EQ(w.server->requests(RouteId::kPostGroup), 2u);
    if (refusals == 1) {
      ASSERT_TRUE(room.has_value()) << room.error().code();
      continue;
    }
    ASSERT_FALSE(room.has_value());
    EXPECT_EQ(room.error(), EngineError::relay(RelayErrorCode::kUnauthorized));
    // register_group returns at the refusal, before its batch is committed, so there is no record
    // to clean up and no commit follows.
    EXPECT_TRUE(entries(w[0], kGroupRecordsNs).empty()) << "nothing stored";
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), 0u);
  }
}

// Creation treats these two failures differently: a failed commit fails it and clears the device,
// while a failed flush leaves it successful with the Welcome waiting.
TEST(GroupConversations, AFailedCreationCommitLeavesNothingAndAFailedFlushStillSucceeds) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  // Answered 503 and missing from the stream, the commit is sent again
  // once; the copy is answered 503 too.
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(2));
  auto failed = create_group(*w[0].engine, {w[1].identity}, "g");
  ASSERT_FALSE(failed.has_value());
  // forget_new_group has deleted the record and emptied the pending Welcome, which had been stored
  // before the failed post.
  EXPECT_TRUE(entries(w[0], kGroupRecordsNs).empty());
  EXPECT_TRUE(only_empty_pending(w[0]));
  EXPECT_EQ(outbox_entries(w[0]), 0u);

  // The failed creation already claimed a package of b, so another is uploaded for the next
  // creation to claim.
  w.upload_packages(w[1], 1);
  // Set without for_times, as the fault has to last through every delivery the creation tries,
  // until clear_faults lifts it.
  w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::with_status(503));
  auto room = create_group(*w[0].engine, {w[1].identity}, "g");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  EXPECT_EQ(outbox_entries(w[0]), 1u) << "kept for the next flush";
  w.server->clear_faults();
  ASSERT_TRUE(locked(w[0], [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
  EXPECT_EQ(outbox_entries(w[0]), 0u);
  w.mailbox_pass(w[1]);
  GroupWorld::check_converged(*room, {&w[0], &w[1]}, "after the later flush");
}

// Apart from the first block, the blocks share one world and one room and run in order: c must be
// in before the case that adds c again, and the leaf counts build on the adds before them.
TEST(GroupConversations, AddingMembers) {
  ConversationWorld w(3);
  GroupMember& c2 = w.add_device("person_c", &w[2]);
  GroupMember& c3 = w.add_device("person_c", &w[2]);
  w.publish_all();
  w.befriend_all();
  // d has a device list but no key packages yet.
  GroupMember& d = w.add_device("person_d");
  w.publish_list(d);
  w.befriend(w[0], d);
  const Id16 room = conversation(w, {&w[1]});

  {
    SCOPED_TRACE("a pending friend second: refused before any request");
    // A world of its own, because here the third person must be a pending friend, while the rest
    // of the test adds that person as an established one.
    ConversationWorld v(3);
    v.publish_all();
    v.befriend(v[0], v[1]);
    v.befriend(v[0], v[2], FriendState::kIncoming, FriendState::kOutgoing);
    const Id16 r = conversation(v, {&v[1]});
    uint64_t before = 0;
    // Summed over every route, so that any request at all, not just a claim, would show in the
    // comparison.
    for (size_t i = 0; i < test_relay::kRouteCount; ++i) before += v.server->requests(static_cast<RouteId>(i));
    std::vector<EngineEvent> events;
    auto added = locked(v[0], [&](Engine& e, UnlockedSession& s) {
      // The established friend comes first in the list: claiming while checking would have sent a
      // request before the pending one was reached.
      return add_group_members(e, s, r, {v[1].identity, v[2].identity}, events);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::invalid_input("member"));
    uint64_t after = 0;
    for (size_t i = 0; i < test_relay::kRouteCount; ++i) after += v.server->requests(static_cast<RouteId>(i));
    EXPECT_EQ(after, before);
  }

  std::vector<EngineEvent> events;
  {
    // With others to add, such a friend is left out instead
    // (drained_packages_test.cc).
    SCOPED_TRACE("only a friend without key packages: no device");
    auto added = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {d.identity}, events);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::no_device_to_reach());
  }
  // d's stock was never uploaded.
  {
    SCOPED_TRACE("Conflict once: a second commit of the same packages");
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(1));
    const uint64_t claims = w.server->requests(RouteId::kClaimKeyPackages);
    const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
    auto added = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {w[2].identity}, events);
    });
    ASSERT_TRUE(added.has_value()) << added.error().code();
    // One claim serves c's three devices and both commit attempts, as the second attempt reuses
    // the packages already in hand.
    EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims + 1);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts + 2);
    EXPECT_EQ(member_leaves(*GroupWorld::group(w[0], room)).size(), 2u + 3u) << "c's three devices";
    // A single item although three devices were added, since Welcomes are queued by identity.
    EXPECT_EQ(outbox_entries(w[0]), 1u) << "one recipient";
  }
  {
    SCOPED_TRACE("adding someone already in: nothing to do");
    // With new packages the claim succeeds, so the refusal comes from dropping packages whose
    // devices already hold a leaf. Without any stock the claim itself would fail with another
    // error.
    for (GroupMember* c : {&w[2], &c2, &c3}) w.upload_packages(*c, 1);
    auto added = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {w[2].identity}, events);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::invalid_input(kNothingToDo));
  }
  ASSERT_TRUE(locked(w[0], [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
  w.mailbox_pass(w[2]);
  w.mailbox_pass(c2);
  w.mailbox_pass(c3);
  // b was a member before the add, so it takes the commit from the stream. c's devices joined from
  // the Welcome, which had to be flushed before their mailbox passes.
  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
  GroupWorld::check_converged(room, {&w[0], &w[1], &w[2], &c2, &c3}, "after the add");

  {
    SCOPED_TRACE("Conflict four times");
    w.upload_packages(d, 1);
    // Four refusals match kCommitAttempts, so no attempt is left and the last refusal is returned.
    // With three, the fourth post would be accepted.
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(4));
    const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
    auto added = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {d.identity}, events);
    });
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), EngineError::relay(RelayErrorCode::kConflict));
    // Holds the numeric value of kConflict at 3.
    EXPECT_EQ(1000 + static_cast<uint32_t>(added.error().relay_code()), 1003u);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts + 4);
    // The relay says, by the read key of each commit's epoch, that it holds
    // none of them: answered as failed, the last is never sent again. It is
    // kept aside with its Welcome, which goes out only should its echo
    // come after all.
    EXPECT_FALSE(only_empty_pending(w[0])) << "the kept commit's Welcome";
    EXPECT_EQ(outbox_entries(w[0]), 0u) << "a Welcome out for a commit the relay says it never took";
    EXPECT_EQ(GroupWorld::group(w[0], room)->pending_commit(), nullptr);
    EXPECT_NE(GroupWorld::group(w[0], room)->kept_commit(), nullptr);
    // With nothing pending the answer must be false and not an error, even though a commit is
    // still kept aside.
    auto settled = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return settle_pending_commit(e, s, room, events);
    });
    ASSERT_TRUE(settled.has_value()) << settled.error().code();
    EXPECT_FALSE(*settled) << "nothing pending to land";
    EXPECT_EQ(member_leaves(*GroupWorld::group(w[0], room)).size(), 2u + 3u) << "d is not in";

    // Asked again once the relay behaves, the add is made.
    w.upload_packages(d, 1);
    // The first package uploaded for d went to the refused add, so this call claims the one
    // uploaded just above.
    auto again = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {d.identity}, events);
    });
    ASSERT_TRUE(again.has_value()) << again.error().code();
    // The row held the refused commit's Welcome until now; once the new commit is merged, its
    // value is empty again.
    EXPECT_TRUE(only_empty_pending(w[0]));
    EXPECT_EQ(outbox_entries(w[0]), 1u) << "d's Welcome";
  }
}

// One room goes through the possible outcomes of a post in turn. Each block starts from the state
// the one before left, which is why counts are read again and compared as differences.
TEST(GroupConversations, CommitRoutineThroughRefusalsAndALostReply) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  const Id16 room = conversation(w, {&w[1]});
  std::vector<EngineEvent> events;
  // An update that adds nobody: no recipients, and a change step that calls
  // commit_pending_changes. It exercises the commit routine without claims or Welcomes.
  auto update = [&]() {
    return locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return commit_group_change(e, s, room, events, {}, kCommitAttempts,
                                 [](GroupHandle& h) { return commit_pending_changes(h.group, h.context.device); });
    });
  };
  {
    SCOPED_TRACE("no Welcome: an empty pending value; answered 503 and not in the stream, sent again");
    const uint64_t count = GroupWorld::record(w[0], room)->commit_count;
    const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
    // One 503 covers the first post only. The routine does not find the commit in the stream and
    // sends the same one again, which the relay takes.
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(1));
    ASSERT_TRUE(update().has_value()) << "the copy is taken";
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts + 2);
    // Two posts but one step forward: the second carried the same commit, not a new one.
    EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, count + 1) << "one commit";

    // This time the repeat is answered 503 as well, so the outcome is still open when the routine
    // gives up.
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(2));
    ASSERT_FALSE(update().has_value());
    auto pending = entries(w[0], kPendingWelcomeNs);
    // One row for the one room, with an empty value since the update has no recipients.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].value.empty());
    EXPECT_NE(GroupWorld::group(w[0], room)->pending_commit(), nullptr) << "unclear: kept, not dropped";
    EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, count + 1);
    ASSERT_TRUE(update().has_value());
    // count + 1 came from the first update. This call first lands the commit left open, giving
    // count + 2, and then makes its own, giving count + 3.
    EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, count + 3) << "the kept commit, then the new one";
    EXPECT_EQ(GroupWorld::group(w[0], room)->pending_commit(), nullptr);
    ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
    GroupWorld::check_converged(room, {&w[0], &w[1]}, "after the unreachable relay");
  }
  {
    SCOPED_TRACE("Conflict once: the next commit carries the number caught up to");
    // b commits without a having read it, so a starts the next update one commit behind.
    ASSERT_TRUE(locked(w[1], [&](Engine& e, UnlockedSession& s) {
      return run_group_commit(e, s, room, {}, [](GroupHandle& h) {
        return commit_pending_changes(h.group, h.context.device);
      });
    }).has_value());
    const uint64_t count = GroupWorld::record(w[0], room)->commit_count;
    // Takes b's post out of the recorded requests, so that the numbers collected below are a's
    // alone.
    w.server->clear_recorded_requests();
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(1));
    ASSERT_TRUE(update().has_value());
    std::vector<uint8_t> numbers;
    for (const auto& r : w.server->recorded_requests()) {
      if (r.route == RouteId::kPostGroupCommit && r.body.size() > 1) numbers.push_back(r.body[1]);
    }
    // The body's second byte holds the whole commit number only while that is below 0x80, where a
    // varint needs one byte.
    ASSERT_LT(count + 1, 0x80u) << "one varint byte";
    // b's commit carried the number `count`, and a catches up past it before its first post, so
    // a's commit is count + 1. The Conflict landed nothing, so the second attempt carries the same
    // number.
    EXPECT_EQ(numbers, (std::vector<uint8_t>{static_cast<uint8_t>(count + 1), static_cast<uint8_t>(count + 1)}));
    EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, count + 2) << "b's commit, then the own one";
    EXPECT_TRUE(only_empty_pending(w[0]));
  }
  {
    SCOPED_TRACE("Unauthorized four times: four posts");
    w.server->set_fault(RouteId::kPostGroupCommit, refusal(401, RelayErrorCode::kUnauthorized).for_times(4));
    const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
    auto r = update();
    ASSERT_FALSE(r.has_value());
    // Holds the numeric value of kUnauthorized at 1.
    EXPECT_EQ(1000 + static_cast<uint32_t>(r.error().relay_code()), 1001u);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts + 4);
    // After the last refusal no commit is left pending, so the add in the next block starts with
    // nothing to settle.
    EXPECT_EQ(GroupWorld::group(w[0], room)->pending_commit(), nullptr);
    EXPECT_TRUE(only_empty_pending(w[0]));
  }
  {
    SCOPED_TRACE("the reply is lost after acceptance: merged at the echo read at once, Welcome released");
    // The relay takes the commit but its reply arrives cut short, so the answer does not tell the
    // outcome. Success has to come from reading the commit back in the stream.
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::one_byte_short().for_times(1));
    auto added = locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {w[2].identity}, events);
    });
    ASSERT_TRUE(added.has_value()) << added.error().code();
    EXPECT_EQ(outbox_entries(w[0]), 1u);
    ASSERT_TRUE(locked(w[0], [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
    w.mailbox_pass(w[2]);
    GroupWorld::check_converged(room, {&w[0], &w[1], &w[2]}, "after the echo");
  }
}

// Calls the commit routine directly with three new members at once: the adds share one commit,
// while the Welcomes are queued one per recipient.
TEST(GroupConversations, AnAcceptedCommitCountsOnceAndQueuesOneWelcomePerRecipient) {
  ConversationWorld w(5);
  w.publish_all();
  w.befriend_all();
  const Id16 room = conversation(w, {&w[1]});
  std::vector<Key32> recipients{w[2].identity, w[3].identity, w[4].identity};
  std::vector<ClaimedPackage> packages;
  for (size_t i = 2; i < 5; ++i) packages.push_back(GroupWorld::key_package(w[i]));
  const uint64_t count = GroupWorld::record(w[0], room)->commit_count;
  std::vector<EngineEvent> events;
  ASSERT_TRUE(locked(w[0], [&](Engine& e, UnlockedSession& s) {
    return commit_group_change(e, s, room, events, recipients, kCommitAttempts, add_packages_change(e, packages));
  }).has_value());
  // Three members, one commit: the count rises by 1, not 3.
  EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, count + 1);
  EXPECT_EQ(outbox_entries(w[0]), 3u);
  EXPECT_TRUE(only_empty_pending(w[0])) << "released with the merge";
  ASSERT_TRUE(locked(w[0], [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }).has_value());
  for (size_t i = 2; i < 5; ++i) w.mailbox_pass(w[i]);
  GroupWorld::check_converged(room, {&w[0], &w[1], &w[2], &w[3], &w[4]}, "after the three joined");
}

// b is kept in step with the stream, while c is not caught up again until it has been removed. The
// blocks run in order, as c's distance at the end is made of what the earlier ones committed.
TEST(GroupConversations, CatchUpOrdersPagesLimitsItsCyclesAndForgetsARemovedGroup) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  const Id16 room = conversation(w, {&w[1], &w[2]});
  std::vector<EngineEvent> events;
  auto catch_up = [&](GroupMember& m) {
    return locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events); });
  };
  // Brings b level first, so that the two messages sent below are the only new items for it.
  ASSERT_TRUE(catch_up(w[1]).has_value());

  {
    SCOPED_TRACE("out of order, and items at or below the cursor dropped");
    ASSERT_TRUE(GroupWorld::send(w[0], room, "one").has_value());
    ASSERT_TRUE(GroupWorld::send(w[0], room, "two").has_value());
    auto keys = group_epoch_keys(*GroupWorld::group(w[1], room));
    const uint64_t cursor = GroupWorld::record(w[1], room)->cursor;
    // Reading from position 0 also returns items b has already taken, which gives the cursor
    // something to filter out.
    auto page = w[1].engine->relay().get_group_messages({}, GroupWorld::record(w[1], room)->relay_group,
                                                        keys->read.span(), 0);
    ASSERT_TRUE(page.has_value());
    std::vector<relay::GroupStreamItem> reversed(page->rbegin(), page->rend());
    EXPECT_EQ(new_stream_items(reversed, cursor).size(), 2u);
    // The reversed page, old items included, replaces the next answer once. Worked in the order
    // served, "two" would come before "one".
    w.server->set_fault(RouteId::kGetGroupMessages,
                        FaultMode::raw_body(relay::GroupStreamPage{reversed}.to_versioned()).for_times(1));
    ASSERT_TRUE(catch_up(w[1]).has_value());
    EXPECT_EQ(GroupWorld::texts(w[1], room), (std::vector<std::string>{"one", "two"}));
    // The cursor must rest on the highest position, which is page->back() in the relay's order.
    // The last item of the reversed page is the lowest.
    EXPECT_EQ(GroupWorld::record(w[1], room)->cursor, page->back().sequence);

    // The same page is served again, now wholly at or below the cursor. Comparing the stored MLS
    // rows before and after shows whether the state was touched.
    const auto before = entries(w[1], kMlsNs);
    w.server->set_fault(RouteId::kGetGroupMessages,
                        FaultMode::raw_body(relay::GroupStreamPage{reversed}.to_versioned()).for_times(1));
    ASSERT_TRUE(catch_up(w[1]).has_value());
    EXPECT_EQ(entries(w[1], kMlsNs), before) << "nothing new: nothing written";
  }
  {
    SCOPED_TRACE("70 commits behind: 64 cycles, then the stored cursor");
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE(locked(w[0], [&](Engine& e, UnlockedSession& s) {
        return run_group_commit(e, s, room, {}, [](GroupHandle& h) {
          return commit_pending_changes(h.group, h.context.device);
        });
      }).has_value());
    }
    const uint64_t count = GroupWorld::record(w[1], room)->commit_count;
    // The first call stops at kCatchUpCycles, 64; the second goes on from the stored cursor and
    // takes the other 6.
    ASSERT_TRUE(catch_up(w[1]).has_value());
    EXPECT_EQ(GroupWorld::record(w[1], room)->commit_count, count + 64);
    ASSERT_TRUE(catch_up(w[1]).has_value());
    EXPECT_EQ(GroupWorld::record(w[1], room)->commit_count, count + 70);
  }
  {
    SCOPED_TRACE("removed: the MLS state goes, the record is left");
    ASSERT_TRUE(locked(w[0], [&](Engine& e, UnlockedSession& s) {
      return commit_group_change(e, s, room, events, {}, kCommitAttempts, [&](GroupHandle& h) {
        return commit_remove_members(h.group, h.context.device, {w[2].identity});
      });
    }).has_value());
    // c is 71 commits behind: two calls bring it to the removal.
    ASSERT_TRUE(catch_up(w[2]).has_value());
    // The call above took 64 commits; this one takes the remaining 7, the last of which is the
    // removal.
    ASSERT_TRUE(catch_up(w[2]).has_value());
    EXPECT_EQ(GroupWorld::record(w[2], room)->state, GroupState::kLeft);
    // Loads the context anew, so that the check is on what was stored and not on a group still in
    // memory.
    auto ctx = w[2].with_session([&](UnlockedSession& s) { return load_mls_context(*w[2].engine, s); });
    ASSERT_TRUE(ctx.has_value());
    auto gone = load_mls_group(*ctx, room);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), EngineError::invalid_input("room"));
    const uint64_t reads = w.server->requests(RouteId::kGetGroupMessages);
    ASSERT_TRUE(catch_up(w[2]).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kGetGroupMessages), reads) << "a left group is not read";
  }
}

// The first half hands usable_claimed_packages replies built by hand; the second goes through the
// relay and varies its answers to the claim and the device list. Nobody is befriended here, as
// claiming by itself does not ask for it.
TEST(GroupConversations, ClaimingKeepsOnlyPackagesEveryRecordVouchesFor) {
  ConversationWorld w(3);
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  w.publish_all();
  GroupMember& b1 = w[1];
  // Issues a certificate for m's device from m's own session, so each one is genuine. The cases go
  // wrong only in how certificates, packages and lists are put together.
  auto cert_of = [&](GroupMember& m) {
    return m.with_session([&](UnlockedSession& s) {
      return identity::issue_device_cert(s.identity().device_state, s.identity().keys, s.identity().device_id,
                                         w.clock->now_unix_ms());
    });
  };
  auto package_of = [&](GroupMember& m) { return GroupWorld::key_package(m).key_package; };
  const Bytes p1 = package_of(b1);
  const Bytes p2 = package_of(b2);
  relay::ClaimedDevice d1{cert_of(b1), std::nullopt, std::nullopt, p1};
  relay::ClaimedDevice d2{cert_of(b2), std::nullopt, std::nullopt, p2};
  // b1's certificate beside b2's package: each is genuine, but the credential in the package names
  // another device than the certificate does.
  relay::ClaimedDevice swapped{cert_of(b1), std::nullopt, std::nullopt, p2};
  relay::ClaimedDevice bare{cert_of(b2), std::nullopt, std::nullopt, std::nullopt};
  // Consistent in itself, but certified by w[2]'s identity, while the packages are wanted for b.
  relay::ClaimedDevice stranger{cert_of(w[2]), std::nullopt, std::nullopt, package_of(w[2])};
  records::DeviceList both{b1.identity, 1, {b1.device, b2.device}, {}};
  records::DeviceList only_b1{b1.identity, 1, {b1.device}, {}};
  // b2 stands in both the active and the revoked devices, so its case shows that revocation wins.
  records::DeviceList b2_revoked{b1.identity, 1, {b1.device, b2.device}, {b2.device}};

  struct Case {
    const char* why;
    records::DeviceList list;
    std::vector<relay::ClaimedDevice> reply;
    std::vector<Bytes> kept;
  };
  const Case cases[] = {
      {"two listed devices, in the reply's order", both, {d2, d1}, {p2, p1}},
      {"a revoked device", b2_revoked, {d1, d2}, {p1}},
      {"an unlisted device", only_b1, {d1, d2}, {p1}},
      {"a credential naming another device", both, {swapped}, {}},
      {"no key package", both, {bare, d1}, {p1}},
      {"another identity's certificate", both, {stranger}, {}},
  };
  // The certificates are issued at a time in milliseconds, while the check takes seconds.
  const uint64_t now_s = w.clock->now_unix_ms() / 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The comparison covers order too: the reply {d2, d1} must give {p2, p1}, although the list
    // names b1 first.
    EXPECT_EQ(usable_claimed_packages(b1.identity, c.list, c.reply, now_s), c.kept);
  }

  auto claim = [&](const Key32& who) {
    return locked(w[0], [&](Engine& e, UnlockedSession& s) { return claim_member_key_packages(e, s, who); });
  };
  {
    SCOPED_TRACE("Unauthorized, then the second claim's packages");
    w.server->set_fault(RouteId::kClaimKeyPackages, refusal(401, RelayErrorCode::kUnauthorized).for_times(1));
    auto got = claim(b1.identity);
    ASSERT_TRUE(got.has_value()) << got.error().code();
    // The single refusal is used up, so the repeated claim is answered normally with one package
    // for each of b's two devices.
    EXPECT_EQ(got->size(), 2u);
  }
  {
    SCOPED_TRACE("RateLimited is not retried");
    w.server->set_fault(RouteId::kClaimKeyPackages, refusal(429, RelayErrorCode::kRateLimited).for_times(1));
    const uint64_t claims = w.server->requests(RouteId::kClaimKeyPackages);
    auto got = claim(b1.identity);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EngineError::relay(RelayErrorCode::kRateLimited));
    // Exactly one request: a new token cures Unauthorized but not a rate limit, so this refusal
    // goes straight to the caller.
    EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims + 1);
  }
  {
    SCOPED_TRACE("an empty reply: no device");
    // A well-formed reply with no devices in it, so the error comes from having nothing to use and
    // not from decoding.
    w.server->set_fault(RouteId::kClaimKeyPackages, FaultMode::raw_body(relay::ClaimedDevices{}.to_versioned()).for_times(1));
    auto got = claim(b1.identity);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EngineError::no_device_to_reach());
  }
  {
    SCOPED_TRACE("a list signed by another key: untrusted, nothing claimed");
    // The contents name b and b's real devices; what is wrong is the key that signs them, which is
    // w[2]'s.
    const auto forged = w[2].with_session([&](UnlockedSession& s) {
      return records::sign_device_list(both, s.identity().keys.signing());
    });
    // Served twice: once to the claim and once to the direct refresh that ends the block.
    w.server->set_fault(RouteId::kGetDeviceList,
                        FaultMode::raw_body(relay::DeviceListReply{forged}.to_versioned()).for_times(2));
    const uint64_t claims = w.server->requests(RouteId::kClaimKeyPackages);
    auto got = claim(b1.identity);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EngineError::relay_untrusted());
    EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims);
    EXPECT_FALSE(locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); })
                     .has_value());
  }
  {
    SCOPED_TRACE("a list naming another identity, signed by the right key");
    // The opposite case: b's own key signs, so the signature holds, but the list says it belongs
    // to w[2].
    records::DeviceList other = both;
    other.identity_key = w[2].identity;
    const auto misnamed = b1.with_session([&](UnlockedSession& s) {
      return records::sign_device_list(other, s.identity().keys.signing());
    });
    w.server->set_fault(RouteId::kGetDeviceList,
                        FaultMode::raw_body(relay::DeviceListReply{misnamed}.to_versioned()).for_times(1));
    EXPECT_FALSE(locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); })
                     .has_value());
    // The fault covered one answer, so this refresh gets the relay's own list and succeeds.
    auto fresh = locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); });
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(fresh->active.size(), 2u);
    // One row, for b: the refused list that named w[2] left none behind.
    EXPECT_EQ(entries(w[0], kDeviceListsNamespace).size(), 1u) << "kept with its fetch time";
  }
  {
    SCOPED_TRACE("once a newer list is kept, the relay's older one is a rollback");
    // Reads from a's store the version below which a list of b is refused.
    auto floor = [&] {
      return locked(w[0], [&](Engine&, UnlockedSession& s) { return device_list_floor(*s.identity().store, b1.identity); });
    };
    auto current = locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); });
    ASSERT_TRUE(current.has_value());
    records::DeviceList newer = *current;
    // Five above the version the relay holds, and signed with b's own key below, so a accepts it
    // as b's next list.
    newer.version += 5;
    const auto signed_newer = b1.with_session([&](UnlockedSession& s) {
      return records::sign_device_list(newer, s.identity().keys.signing());
    });
    // Served once; later requests get the relay's own list again, now five versions behind the one
    // kept.
    w.server->set_fault(RouteId::kGetDeviceList,
                        FaultMode::raw_body(relay::DeviceListReply{signed_newer}.to_versioned()).for_times(1));
    ASSERT_TRUE(locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); })
                    .has_value());
    ASSERT_TRUE(floor().has_value());
    ASSERT_EQ(*floor(), newer.version);

    const uint64_t claims = w.server->requests(RouteId::kClaimKeyPackages);
    auto got = claim(b1.identity);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EngineError::relay_untrusted());
    EXPECT_EQ(w.server->requests(RouteId::kClaimKeyPackages), claims) << "nothing claimed";
    // A direct refresh must refuse the older list as well, not just the claim that depends on it.
    EXPECT_FALSE(locked(w[0], [&](Engine& e, UnlockedSession& s) { return refresh_device_list(e, s, b1.identity); })
                     .has_value());
    ASSERT_TRUE(floor().has_value());
    EXPECT_EQ(*floor(), newer.version) << "the floor never falls";
  }
}

// Outbox rows are written by hand, so that each block gives the flush just the case it needs. The
// blocks share one store, so the rows and friend entries one of them leaves matter to the next.
TEST(GroupConversations, OutboxDeliversDropsAndKeepsItemsByTheirCase) {
  ConversationWorld w(4);
  w.publish_all();
  w.befriend_all();
  const Id16 room = conversation(w, {&w[1]});
  GroupMember& a = w[0];
  const GroupRecord record = *GroupWorld::record(a, room);
  auto item_for = [&](const GroupRecord& r) {
    records::OutboxItem item;
    item.room_id = r.room;
    item.second_id = r.relay_group;
    item.kind = r.kind;
    item.name = r.name;
    item.counter_a = r.commit_count;
    item.counter_b = r.cursor;
    // Placeholder bytes, not a real Welcome: the flush only has to deliver, drop or keep the item,
    // and no device in this test opens it.
    item.message = Bytes{1, 2, 3};
    return item;
  };
  // An outbox key is the room's 16 bytes followed by the recipient's 32, so 48 in all. The first
  // block breaks just this length.
  auto key_of = [](const Id16& r, const Key32& who) {
    Bytes k(r.begin(), r.end());
    k.insert(k.end(), who.begin(), who.end());
    return k;
  };
  auto put = [&](const Bytes& key, const Bytes& value) {
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(kOutboxNs, key, value); })
                    .has_value());
  };
  auto flush = [&]() { return locked(a, [](Engine& e, UnlockedSession& s) { return flush_group_outbox(e, s); }); };
  auto clear = [&]() {
    // Deletes by the key as listed, so rows whose keys have the wrong length go as well.
    for (const auto& e : entries(a, kOutboxNs)) {
      (void)a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_delete(kOutboxNs, e.key.span()); });
    }
  };

  {
    SCOPED_TRACE("47- and 49-byte keys are skipped and stay");
    Bytes k47 = key_of(room, w[1].identity);
    k47.pop_back();
    Bytes k49 = key_of(room, w[1].identity);
    k49.push_back(0);
    put(k47, item_for(record).to_versioned());
    put(k49, item_for(record).to_versioned());
    // Skipping a row is not a failure: the flush succeeds with both still in place.
    ASSERT_TRUE(flush().has_value());
    EXPECT_EQ(entries(a, kOutboxNs).size(), 2u);
    clear();
  }
  for (const Bytes& bad : {Bytes{}, [&] {
                             Bytes v = item_for(record).to_versioned();
                             // The first byte is the version, so this one change is enough to make
                             // an otherwise whole item unreadable.
                             v[0] = 2;
                             return v;
                           }()}) {
    SCOPED_TRACE("an empty or version-2 value is reported once, as damage, and taken out of the way");
    put(key_of(room, w[1].identity), bad);
    const uint64_t damage_before = a.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); });
    auto r = flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::store_damaged()) << "never the disk-space error";
    EXPECT_EQ(a.with_session([](UnlockedSession& s) { return s.identity().store->damage_met(); }), damage_before + 1)
        << "and counted";
    // The row is removed along with its one report, so the next flush does not meet it and fail
    // again.
    EXPECT_EQ(entries(a, kOutboxNs).size(), 0u);
    clear();
  }
  {
    SCOPED_TRACE("a left group, a removed recipient, a friend request: dropped unsent");
    GroupRecord left = record;
    // A room made up for this case, for which only a record is stored. Its left state has to be
    // enough to drop the item.
    left.room = Id16{0x77};
    left.state = GroupState::kLeft;
    storage::WriteBatch batch;
    put_group_record(left, batch);
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }).has_value());
    put(key_of(left.room, w[1].identity), item_for(left).to_versioned());
    put(key_of(room, w[2].identity), item_for(record).to_versioned());  // c was never added
    auto read = locked(a, [&](Engine&, UnlockedSession& s) { return load_friend(*s.identity().store, w[1].identity); });
    ASSERT_TRUE(read.has_value() && read->has_value());
    FriendEntry requested = **read;
    // b is still a member of the room; only the friendship falls back to a request, and that alone
    // must get the item dropped.
    requested.state = FriendState::kOutgoing;
    ASSERT_TRUE(locked(a, [&](Engine&, UnlockedSession& s) { return put_friend(*s.identity().store, requested); })
                    .has_value());
    put(key_of(room, w[1].identity), item_for(record).to_versioned());
    const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
    ASSERT_TRUE(flush().has_value());
    EXPECT_TRUE(entries(a, kOutboxNs).empty());
    // Three rows are gone and the delivery count has not moved, so they were dropped rather than
    // sent.
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), posts);
    // The blocks below need b as a friend again, since otherwise b's items would be dropped
    // instead of failing and staying.
    requested.state = FriendState::kFriends;
    ASSERT_TRUE(locked(a, [&](Engine&, UnlockedSession& s) { return put_friend(*s.identity().store, requested); })
                    .has_value());
  }
  {
    SCOPED_TRACE("the own identity: refused once, the token published, posted again");
    put(key_of(room, a.identity), item_for(record).to_versioned());
    const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
    ASSERT_TRUE(flush().has_value());
    EXPECT_TRUE(entries(a, kOutboxNs).empty());
    // Two posts but one item in the mailbox, as the refused post delivered nothing.
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), posts + 2);
    EXPECT_EQ(w.server->mailbox_sequences(a.identity).size(), 1u);
  }
  {
    SCOPED_TRACE("two failing items both stay; the first error is returned");
    // b and d become members without delivery tokens.
    w.upload_packages(w[3], 1);
    std::vector<EngineEvent> events;
    ASSERT_TRUE(locked(a, [&](Engine& e, UnlockedSession& s) {
      return add_group_members(e, s, room, {w[3].identity}, events);
    }).has_value());
    // Removes the real Welcome that the add has just queued for d, so that only the rows written
    // by hand are counted.
    clear();
    for (GroupMember* m : {&w[1], &w[3]}) {
      auto read = locked(a, [&](Engine&, UnlockedSession& s) { return load_friend(*s.identity().store, m->identity); });
      ASSERT_TRUE(read.has_value() && read->has_value());
      FriendEntry f = **read;
      // Without a delivery token each item fails by itself, and has to stay for a later flush.
      f.send_token.reset();
      ASSERT_TRUE(locked(a, [&](Engine&, UnlockedSession& s) { return put_friend(*s.identity().store, f); }).has_value());
      put(key_of(room, m->identity), item_for(record).to_versioned());
    }
    auto r = flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::invalid_input("friend"));
    EXPECT_EQ(entries(a, kOutboxNs).size(), 2u);
  }
  {
    SCOPED_TRACE("an unreachable relay ends the pass at the first failed item");
    clear();
    put(key_of(room, a.identity), item_for(record).to_versioned());
    // b's delivery token was taken away in the block above and not put back, so the error of this
    // row would be "friend" and not the unreachable relay that is expected.
    put(key_of(room, w[1].identity), item_for(record).to_versioned());  // fails without the relay
    w.server->set_fault(RouteId::kPostMailboxDelivery, FaultMode::dropped_connection());
    const uint64_t posts = w.server->requests(RouteId::kPostMailboxDelivery);
    auto r = flush();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::relay_unreachable());
    EXPECT_EQ(entries(a, kOutboxNs).size(), 2u);
    EXPECT_LE(w.server->requests(RouteId::kPostMailboxDelivery), posts + 2) << "the second item is not tried";
    w.server->clear_faults();
  }
}

// change_counter counts the write transactions in m's store's write-ahead
// log: the frames of the log's current generation (their salts match the
// log header's) that end a transaction (a non-zero size after commit).
// A checkpoint that restarts the log would reset the count; the stores in
// these tests stay far below the size that starts one.
uint32_t change_counter(GroupMember& m) {
  std::ifstream in(m.dir->path() + "/" + storage::Store::db_file_name(0) + "-wal", std::ios::binary);
  // A log that does not exist yet counts as zero transactions.
  if (!in) return 0;
  // The log stores its integers with the high byte first: {0, 0, 0x10, 0} reads as 4096.
  auto be32 = [](const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  std::array<unsigned char, 32> header{};
  if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
  // The page size stands at byte 8 of the header and the salts at bytes 16 to 23. Each frame
  // repeats the salts at its bytes 8 to 15, which the comparison below relies on.
  const uint32_t page_size = be32(&header[8]);
  EXPECT_GE(page_size, 512u);
  // A wrong page size would send the seek below into the middle of page data and make the count
  // meaningless. The EXPECT has already failed the test by then.
  if (page_size < 512) return 0;
  uint32_t commits = 0;
  std::array<unsigned char, 24> frame{};
  while (in.read(reinterpret_cast<char*>(frame.data()), frame.size())) {
    if (std::memcmp(&frame[8], &header[16], 8) != 0) break;  // an older generation's frames
    // A transaction that writes three pages adds three frames, and only the last has a non-zero
    // size here, so it counts once.
    if (be32(&frame[4]) != 0) ++commits;
    // Skips the page that follows each frame header, to land on the next header.
    in.seekg(page_size, std::ios::cur);
  }
  return commits;
}

// Watches the store from within a creation. A hook takes a snapshot just before the relay calls it
// is told of, and the checks compare neighbouring snapshots to tell what was written between two
// calls.
TEST(GroupConversations, TheWelcomeWaitsForItsRecipientsInOrderAndEachCommitOutcomeIsOneTransaction) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  // create_group sorts its members, so this is the order expected in the stored Welcome.
  std::vector<Key32> ascending{w[1].identity, w[2].identity};
  std::sort(ascending.begin(), ascending.end());
  // Taken before the creation starts: the hook runs while create_group holds the session lock, and
  // reads the store through this pointer.
  storage::Store* store = a.with_session([](UnlockedSession& s) { return &*s.identity().store; });

  // What A had stored before each group read, commit post and delivery.
  struct Seen {
    RouteId route;
    uint32_t counter = 0;
    // Stays unset when no Welcome is waiting, which is how a cleared pending row is told from a
    // full one.
    std::optional<std::vector<Key32>> welcome_for;
    size_t outbox = 0;
  };
  std::vector<Seen> seen;
  // An ASSERT in here leaves only the hook, not the test: the failure is recorded and that call
  // adds no snapshot.
  w.ack_switches[&a]->before_call = [&](RouteId route) {
    Seen s{route, change_counter(a), std::nullopt, 0};
    auto pending = store->kv_list(kPendingWelcomeNs);
    ASSERT_TRUE(pending.has_value());
    for (const auto& e : *pending) {
      if (e.value.empty()) continue;
      auto decoded = records::PendingWelcome::from_versioned(e.value.span());
      ASSERT_TRUE(decoded.has_value());
      s.welcome_for = decoded->recipients;
    }
    auto outbox = store->kv_list(kOutboxNs);
    ASSERT_TRUE(outbox.has_value());
    for (const auto& e : *outbox) s.outbox += e.value.empty() ? 0 : 1;
    seen.push_back(std::move(s));
  };
  w.server->set_fault(RouteId::kPostGroupCommit, refusal(409, RelayErrorCode::kConflict).for_times(1));
  // Given in descending order, so a later match with `ascending` comes from the creation's own
  // sorting.
  auto room = create_group(*a.engine, {ascending[1], ascending[0]}, "pair");
  // Ends the recording with the creation, so that `seen` holds its calls and nothing later.
  w.ack_switches[&a]->before_call = nullptr;
  ASSERT_TRUE(room.has_value()) << room.error().code();

  std::vector<size_t> commits;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Positions in `seen` are kept, so that the call which followed a post can be looked up as
    // index + 1.
    if (seen[i].route == RouteId::kPostGroupCommit) commits.push_back(i);
  }
  ASSERT_EQ(commits.size(), 2u) << "refused once, then accepted";
  for (size_t i : commits) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(seen[i].welcome_for.has_value()) << "the Welcome is stored before the post";
    EXPECT_EQ(*seen[i].welcome_for, ascending);
    EXPECT_EQ(seen[i].outbox, 0u);
  }
  {
    // The relay may hold a commit it answered Conflict for, so nothing is
    // undone before the relay is asked, by a read under the read key of
    // the commit's epoch, whether it holds that epoch. It does not: the
    // commit and its Welcome are dropped and the second post is a commit
    // made anew, so the refused one can never land.
    SCOPED_TRACE("the Conflict: nothing is written before the next read");
    // Makes sure that a call lies between the two posts, so that the next snapshot is not the
    // second post itself.
    ASSERT_LT(commits[0] + 1, commits[1]);
    const Seen& next = seen[commits[0] + 1];
    EXPECT_EQ(next.route, RouteId::kGetGroupMessages);
    // Equal counters mean that no transaction ended between the refused post and this read.
    EXPECT_EQ(next.counter, seen[commits[0]].counter);
    ASSERT_TRUE(next.welcome_for.has_value()) << "the pending Welcome is kept";
    EXPECT_EQ(*next.welcome_for, ascending);
    std::vector<Bytes> posted;
    for (const auto& r : w.server->recorded_requests()) {
      if (r.route == RouteId::kPostGroupCommit) posted.push_back(r.body);
    }
    // The setup made no group and so posted no commit, which leaves the refused post and its
    // successor as the only two.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_NE(posted[0], posted[1]) << "the refused commit, never taken, sent again";
  }
  {
    SCOPED_TRACE("the acceptance: nothing merged before the commit comes back in the stream");
    ASSERT_LT(commits[1] + 1, seen.size());
    const Seen& next = seen[commits[1] + 1];
    EXPECT_EQ(next.route, RouteId::kGetGroupMessages);
    // Had the relay's answer alone been acted on, the counter would already be higher here and the
    // Welcome moved to the outbox.
    EXPECT_EQ(next.counter, seen[commits[1]].counter);
    EXPECT_TRUE(next.welcome_for.has_value());
    EXPECT_EQ(next.outbox, 0u);
  }
  {
    SCOPED_TRACE("the echo: one transaction before the first delivery");
    // Looks for the first delivery from the accepted post on; the bound stops the search at the
    // end of `seen` when there was none.
    size_t delivery = commits[1];
    while (delivery < seen.size() && seen[delivery].route != RouteId::kPostMailboxDelivery) ++delivery;
    ASSERT_LT(delivery, seen.size());
    const Seen& next = seen[delivery];
    // Exactly one higher: clearing the pending Welcome and queueing both items, checked below,
    // ended as a single transaction with the merge. A stop at that point cannot leave one without
    // the other.
    EXPECT_EQ(next.counter, seen[commits[1]].counter + 1);
    EXPECT_FALSE(next.welcome_for.has_value());
    EXPECT_EQ(next.outbox, 2u) << "one item per recipient";
  }
  // Two posts but one commit counted, as the refused one never became part of the group.
  EXPECT_EQ(GroupWorld::record(a, *room)->commit_count, 1u);
  EXPECT_EQ(outbox_entries(a), 0u);
}

}  // namespace
}  // namespace orv::engine
