// The group engine behind the dispatcher's own-device step: which own
// devices a group lacks, and committing them in.
#include "core/engine/groups/group_engine/group_steps.h"

#include <gtest/gtest.h>

#include "core/engine/testing/group_driver.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::GroupWorld;

// Runs the query inside the member's session, as the steps require the session lock to be held.
// The record is dereferenced twice without a check, so the room must already have one. A failed
// query also returns an empty list, and only the EXPECT_TRUE tells that apart from nothing
// missing.
std::vector<Id16> missing(GroupMember& m, const Id16& room, const std::vector<Id16>& candidates) {
  EngineGroupSteps steps;
  auto r = m.with_session([&](UnlockedSession& s) {
    auto record = get_group_record(*m.engine, s, room);
    return steps.own_devices_missing_from_group(*m.engine, s, **record, m.identity, candidates);
  });
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::vector<Id16>{};
}

TEST(OwnDeviceSteps, MembersAreNotMissingAndAChannelNeedsItsServerGroup) {
  GroupWorld w(1);
  GroupMember& a = w[0];
  // Built from a's seed, so it is a second device of the same identity, with its own device id.
  GroupMember& a2 = w.add_member("member_a", &a.seed);
  const Id16 stranger{0x77};
  const Id16 room = w.create_group(a, "g");
  EXPECT_EQ(missing(a, room, {a2.device, stranger, a2.device}), (std::vector<Id16>{a2.device, stranger, a2.device}));
  ASSERT_TRUE(w.add(a, room, {&a2}).has_value());
  EXPECT_EQ(missing(a, room, {a2.device, stranger}), std::vector<Id16>{stranger});

  // A channel of a server whose own group a2 is not in: a2 does not count.
  const Id16 server = w.create_group(a, "server", records::group_kind::Kind1{});
  // The channel's group starts without a2 as well, so the empty answer below comes from the server
  // group's filter and not from a leaf in the channel.
  const Id16 channel = w.create_group(a, "channel", records::group_kind::Channel{server});
  EXPECT_TRUE(missing(a, channel, {a2.device}).empty());
  ASSERT_TRUE(w.add(a, server, {&a2}).has_value());
  // a2 now passes the server filter and still has no leaf in the channel.
  EXPECT_EQ(missing(a, channel, {a2.device}), std::vector<Id16>{a2.device});
  // Once the server's group is left, nothing is added to its channels.
  a.with_session([&](UnlockedSession& s) {
    GroupRecord r = **get_group_record(*a.engine, s, server);
    // Only the stored record changes. The server's MLS group still holds a2's leaf, so the empty
    // answer below rests on the state alone.
    r.state = GroupState::kLeft;
    storage::WriteBatch batch;
    put_group_record(r, batch);
    ASSERT_TRUE(s.identity().store->commit_batch(batch));
  });
  EXPECT_TRUE(missing(a, channel, {a2.device}).empty());
}

TEST(OwnDeviceSteps, ALeafWhoseCredentialDoesNotVerifyIsNoMember) {
  GroupWorld w(1);
  GroupMember& a = w[0];
  GroupMember& a2 = w.add_member("member_a", &a.seed);
  const Id16 room = w.create_group(a, "g");
  // a2's stored credential gets a broken signature before it makes its
  // package: its leaf names a2 but does not check out.
  a2.with_session([&](UnlockedSession& s) {
    auto ctx = load_mls_context(*a2.engine, s);
    ASSERT_TRUE(ctx.has_value());
    // Flipping one bit of the last byte keeps the length and the bytes before it as they were.
    ctx->device.credential.identity.back() ^= 1;
    storage::WriteBatch batch;
    ASSERT_TRUE(save_mls_state(*a2.engine, *ctx, batch));
    ASSERT_TRUE(s.identity().store->commit_batch(batch));
  });
  ClaimedPackage forged = GroupWorld::key_package(a2);
  // The commit is made and merged on this loaded group and never saved, so the check below reads g
  // directly instead of going through missing().
  auto g = GroupWorld::group(a, room);
  ASSERT_TRUE(g.has_value());
  mls::CommitOptions options;
  options.adds.push_back(*mls::validate_key_package(forged.key_package, std::nullopt));
  auto ctx = a.with_session([&](UnlockedSession& s) { return load_mls_context(*a.engine, s); });
  ASSERT_TRUE(g->commit(ctx->device.signer, options).has_value());
  // The new leaf enters the tree only with this merge.
  ASSERT_TRUE(g->merge_pending_commit().has_value());
  EXPECT_EQ(own_devices_not_in_group(*g, a.identity, {a2.device}), std::vector<Id16>{a2.device});
}

TEST(OwnDeviceSteps, CommitGroupChangeAddsAnOwnDeviceOnceThenHasNothingToDo) {
  GroupWorld w(2);
  GroupMember& a = w[0];
  GroupMember& a2 = w.add_member("member_a", &a.seed);
  const Id16 room = w.create_group(a, "g");
  ASSERT_TRUE(w.add(a, room, {&w[1]}).has_value());
  // Takes w[1]'s Welcome out of the outbox, so that the delivery at the end counts a2's alone.
  ASSERT_EQ(w.deliver_outbox(a).size(), 1u);

  EngineGroupSteps steps;
  const ClaimedPackage package = GroupWorld::key_package(a2);
  const ClaimedPackage strangers = GroupWorld::key_package(w[1]);
  std::vector<EngineEvent> events;
  auto added = a.with_session([&](UnlockedSession& s) {
    // The first package is bound to w[1], whose identity is not among the members asked for, so
    // only a2's is committed.
    return steps.commit_group_change(*a.engine, s, events, room, {a.identity}, {strangers.key_package, package.key_package}, {});
  });
  ASSERT_TRUE(added.has_value());
  EXPECT_TRUE(missing(a, room, {a2.device}).empty());
  auto again = a.with_session([&](UnlockedSession& s) {
    return steps.commit_group_change(*a.engine, s, events, room, {a.identity}, {package.key_package}, {});
  });
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::invalid_input(kNothingToDo));

  std::vector<WelcomeOutcome> joined = w.deliver_outbox(a);
  // One Welcome for two calls: the refused second call queued none.
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].kind, WelcomeOutcome::Kind::kHandled);
  w.check_converged(room, {&a, &a2, &w[1]}, "with the second device");
}

}  // namespace
}  // namespace orv::engine
