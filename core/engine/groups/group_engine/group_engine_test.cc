// Real engines forming, changing and reading groups through the test relay
// on 127.0.0.1: every change ends in one convergence check (one epoch,
// equal exporters, everyone reads everyone).
#include <gtest/gtest.h>

#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::GroupMember;
using testing::GroupWorld;

size_t outbox_entries(GroupMember& m) {
  auto listed = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
  size_t n = 0;
  if (listed) {
    for (const auto& e : *listed) n += e.value.empty() ? 0 : 1;
  }
  return n;
}

std::optional<Bytes> pending_welcome(GroupMember& m, const Id16& room) {
  auto read = m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kPendingWelcomeNs, room); });
  if (!read || !*read) return std::nullopt;
  return Bytes((*read)->span().begin(), (*read)->span().end());
}

bool holds_pending_commit(GroupMember& m, const Id16& room) {
  auto g = GroupWorld::group(m, room);
  return g && g->pending_commit() != nullptr;
}

void join_all(GroupWorld& w, GroupMember& from, size_t expected) {
  std::vector<WelcomeOutcome> outcomes = w.deliver_outbox(from);
  ASSERT_EQ(outcomes.size(), expected);
  for (const WelcomeOutcome& o : outcomes) EXPECT_EQ(o.kind, WelcomeOutcome::Kind::kHandled);
}

TEST(GroupEngine, AnAddWithThreeWelcomesConverges) {
  GroupWorld w(4);
  const Id16 room = w.create_group(w[0], "four");
  ASSERT_TRUE(w.add(w[0], room, {&w[1], &w[2], &w[3]}).has_value());
  EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, 1u);
  EXPECT_EQ(pending_welcome(w[0], room), Bytes{}) << "moved to the outbox with the merge";
  EXPECT_EQ(outbox_entries(w[0]), 3u);

  std::vector<WelcomeOutcome> outcomes = w.deliver_outbox(w[0]);
  ASSERT_EQ(outcomes.size(), 3u);
  for (const WelcomeOutcome& o : outcomes) {
    ASSERT_EQ(o.kind, WelcomeOutcome::Kind::kHandled);
    ASSERT_EQ(o.events.size(), 2u);
    const auto* members = std::get_if<event::GroupMembersChanged>(&o.events[0]);
    ASSERT_NE(members, nullptr);
    EXPECT_EQ(members->added.size(), 3u) << "everyone but the joiner";
    EXPECT_TRUE(std::holds_alternative<event::RoomChanged>(o.events[1]));
  }
  for (size_t i = 1; i < 4; ++i) {
    auto r = GroupWorld::record(w[i], room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->commit_count, 1u);
    EXPECT_EQ(r->name, "four");
  }
  w.check_converged(room, {&w[0], &w[1], &w[2], &w[3]}, "after the add");
}

TEST(GroupEngine, RemovingAnIdentityRemovesBothItsDevices) {
  GroupWorld w(3);
  GroupMember& b2 = w.add_member("member_b", &w[1].seed);
  ASSERT_EQ(b2.identity, w[1].identity);
  const Id16 room = w.create_group(w[0], "g");
  ASSERT_TRUE(w.add(w[0], room, {&w[1], &b2, &w[2]}).has_value());
  join_all(w, w[0], 3);
  w.check_converged(room, {&w[0], &w[1], &b2, &w[2]}, "before");

  ASSERT_TRUE(w.remove(w[0], room, {w[1].identity}).has_value());
  auto g = GroupWorld::group(w[0], room);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(member_leaves(*g).size(), 2u);
  for (GroupMember* gone : {&w[1], &b2}) {
    ASSERT_TRUE(GroupWorld::catch_up(*gone, room).has_value());
    EXPECT_EQ(GroupWorld::record(*gone, room)->state, GroupState::kLeft);
  }
  auto seen = GroupWorld::catch_up(w[2], room);
  ASSERT_TRUE(seen.has_value());
  bool removed_event = false;
  for (const EngineEvent& e : *seen) {
    if (const auto* m = std::get_if<event::GroupMembersChanged>(&e)) {
      removed_event = m->removed == std::vector<Key32>{w[1].identity} && m->added.empty();
    }
  }
  EXPECT_TRUE(removed_event);
  w.check_converged(room, {&w[0], &w[2]}, "after");
}

TEST(GroupEngine, ASelfRemovalIsCommittedByAnotherMember) {
  GroupWorld w(3);
  const Id16 room = w.create_group(w[0], "g");
  ASSERT_TRUE(w.add(w[0], room, {&w[1], &w[2]}).has_value());
  join_all(w, w[0], 2);
  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());

  // Member b asks to leave: its own Remove proposal goes to the stream.
  ASSERT_TRUE(w[1].with_session([&](UnlockedSession& s) -> EngineResult<void> {
    GroupHandle h = ORV_TRY(open_group(*w[1].engine, s, room));
    auto proposal = h.group.propose_leave(h.context.device.signer);
    if (!proposal) return Err(EngineError::crypto());
    auto keys = group_epoch_keys(h.group);
    storage::WriteBatch batch;
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(*w[1].engine, h.context, batch));
    h.record.state = GroupState::kLeaving;
    put_group_record(h.record, batch);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    auto posted = w[1].engine->relay().post_group_message({}, h.record.relay_group, keys->post.span(), *proposal);
    if (!posted) return Err(engine_error_from_relay(posted.error()));
    return Ok();
  }).has_value());

  ASSERT_TRUE(GroupWorld::catch_up(w[0], room).has_value());
  ASSERT_EQ(GroupWorld::group(w[0], room)->pending_proposals().size(), 1u) << "the self-removal is kept";
  ASSERT_TRUE(w.commit_pending(w[0], room).has_value());
  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
  EXPECT_EQ(GroupWorld::record(w[1], room)->state, GroupState::kLeft);
  w.check_converged(room, {&w[0], &w[2]}, "after the leave");
}

// The loser of two commits in one epoch asks the relay, by the read key of
// the epoch its commit leads to, whether it holds that epoch: it does not
// (a's commit took it), so the commit is given up at once (kept aside with
// its Welcome, never sent again), a's commit is read in and drops both,
// and the next attempt lands on top.
TEST(GroupEngine, TwoCommitsInOneEpochTheLoserGivesWayToTheWinnerAndConverges) {
  GroupWorld w(4);
  const Id16 room = w.create_group(w[0], "g");
  ASSERT_TRUE(w.add(w[0], room, {&w[1], &w[2]}).has_value());
  join_all(w, w[0], 2);

  ASSERT_TRUE(w.commit_pending(w[0], room).has_value());
  // b has not read a's commit: its add of d is made in the old epoch.
  auto lost = w.add(w[1], room, {&w[3]});
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), EngineError::relay(records::RelayErrorCode::kConflict));
  EXPECT_FALSE(holds_pending_commit(w[1], room)) << "a commit the relay says it never took is still pending";
  EXPECT_NE(GroupWorld::group(w[1], room)->kept_commit(), nullptr) << "kept aside, should its echo come";
  EXPECT_NE(pending_welcome(w[1], room), Bytes{}) << "kept with its commit";
  EXPECT_EQ(outbox_entries(w[1]), 0u);
  EXPECT_EQ(GroupWorld::record(w[1], room)->commit_count, 1u);

  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
  EXPECT_FALSE(holds_pending_commit(w[1], room));
  EXPECT_EQ(GroupWorld::group(w[1], room)->kept_commit(), nullptr) << "a's commit took its epoch";
  EXPECT_EQ(pending_welcome(w[1], room), Bytes{}) << "emptied once its commit can no longer land";
  EXPECT_EQ(outbox_entries(w[1]), 0u) << "the lost commit's Welcome never leaves";
  EXPECT_EQ(GroupWorld::record(w[1], room)->commit_count, 2u);
  w.check_converged(room, {&w[0], &w[1], &w[2]}, "after the race");

  ASSERT_TRUE(w.add(w[1], room, {&w[3]}).has_value()) << "the retry, on top of a's commit";
  join_all(w, w[1], 1);
  EXPECT_EQ(pending_welcome(w[1], room), Bytes{});
  EXPECT_EQ(GroupWorld::record(w[1], room)->commit_count, 3u);
  w.check_converged(room, {&w[0], &w[1], &w[2], &w[3]}, "after the retry");
}

// The relay answers an add's commit 503 without keeping it. The stream,
// read to its end, does not hold it, which proves nothing (a relay may keep
// a commit and leave it out of the committer's reads alone), so the same
// commit is sent again: taken then, the add is made. Answered 503 once
// more, the add is left unclear with its commit pending, and the next
// change sends that commit first, then makes its own on top.
TEST(GroupEngine, AnAddAnsweredFailedAndNotStoredIsSentAgainAsTheSameCommit) {
  for (uint32_t failures : {1u, 2u}) {
    SCOPED_TRACE(failures);
    GroupWorld w(3);
    const Id16 room = w.create_group(w[0], "g");
    ASSERT_TRUE(w.add(w[0], room, {&w[1]}).has_value());
    join_all(w, w[0], 1);

    const uint64_t posts = w.server->requests(RouteId::kPostGroupCommit);
    w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::with_status(503).for_times(failures));
    const auto added = w.add(w[0], room, {&w[2]});
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), posts + 2) << "the same commit sent again once";
    if (failures == 1) {
      ASSERT_TRUE(added.has_value()) << added.error().code();
      EXPECT_FALSE(holds_pending_commit(w[0], room));
      EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, 2u);
    } else {
      ASSERT_FALSE(added.has_value());
      EXPECT_EQ(added.error(), EngineError::relay_unreachable());
      EXPECT_TRUE(holds_pending_commit(w[0], room)) << "unclear: kept, not dropped";
      EXPECT_NE(pending_welcome(w[0], room), Bytes{}) << "the Welcome is kept with its commit";
      EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, 1u);
    }

    ASSERT_TRUE(GroupWorld::commit_pending(w[0], room).has_value());
    EXPECT_FALSE(holds_pending_commit(w[0], room));
    EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, 3u) << "the add, then the update";
    EXPECT_EQ(pending_welcome(w[0], room), Bytes{});
    join_all(w, w[0], 1);
    EXPECT_EQ(GroupWorld::members(w[0], room).size(), 3u);
    w.check_converged(room, {&w[0], &w[1], &w[2]}, "after the update");
  }
}

TEST(GroupEngine, ADroppedReplyIsCompletedByTheEcho) {
  GroupWorld w(3);
  const Id16 room = w.create_group(w[0], "g");
  ASSERT_TRUE(w.add(w[0], room, {&w[1]}).has_value());
  join_all(w, w[0], 1);

  // The relay takes the commit, but its answer never decodes: the stream
  // says what became of it, so the add answers success.
  w.server->set_fault(RouteId::kPostGroupCommit, FaultMode::one_byte_short().for_times(1));
  ASSERT_TRUE(w.add(w[0], room, {&w[2]}).has_value());
  EXPECT_FALSE(holds_pending_commit(w[0], room));
  EXPECT_EQ(GroupWorld::record(w[0], room)->commit_count, 2u);
  EXPECT_EQ(pending_welcome(w[0], room), Bytes{});
  EXPECT_EQ(outbox_entries(w[0]), 1u) << "released at the echo";
  join_all(w, w[0], 1);
  EXPECT_LE(GroupWorld::record(w[2], room)->cursor, GroupWorld::record(w[0], room)->cursor)
      << "the newcomer starts no later than the commit's agreed place";
  w.check_converged(room, {&w[0], &w[1], &w[2]}, "after the echo");
}

TEST(GroupEngine, ASubstitutedPackageFailsTheWholeAddBeforeAnythingIsStaged) {
  GroupWorld w(3);
  const Id16 room = w.create_group(w[0], "g");
  // The relay answered c's claim with b's package.
  ClaimedPackage good = GroupWorld::key_package(w[1]);
  ClaimedPackage swapped = GroupWorld::key_package(w[1]);
  swapped.identity = w[2].identity;
  auto r = w.add_packages(w[0], room, {good, swapped}, {w[1].identity, w[2].identity});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::crypto());
  EXPECT_FALSE(holds_pending_commit(w[0], room));
  EXPECT_FALSE(pending_welcome(w[0], room).has_value());
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), 0u);
  EXPECT_EQ(GroupWorld::group(w[0], room)->epoch(), 0u);
}

// Garbage is no commit, whatever the relay labels it: nothing opened, so
// nothing is told refused; it is passed over and the stream goes on.
TEST(GroupEngine, AGarbageCommitIsPassedOverQuietlyAndLaterMessagesApply) {
  GroupWorld w(2);
  const Id16 room = w.create_group(w[0], "g");
  ASSERT_TRUE(w.add(w[0], room, {&w[1]}).has_value());
  join_all(w, w[0], 1);
  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());

  const Id16 relay_group = GroupWorld::record(w[0], room)->relay_group;
  ASSERT_TRUE(w.server->append_group_item(relay_group, true, Bytes{0x00, 0x01, 0x02}).has_value());
  ASSERT_TRUE(GroupWorld::send(w[0], room, "after the garbage").has_value());
  auto events = GroupWorld::catch_up(w[1], room);
  ASSERT_TRUE(events.has_value());
  size_t refused = 0;
  for (const EngineEvent& e : *events) refused += std::holds_alternative<event::CommitRefused>(e) ? 1 : 0;
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(GroupWorld::texts(w[1], room), std::vector<std::string>{"after the garbage"});
  w.check_converged(room, {&w[0], &w[1]}, "after the garbage");
}

}  // namespace
}  // namespace orv::engine
