// The group upkeep step between real engines over the test relay on
// 127.0.0.1: devices dropped from their identity's signed list, the hour a
// kept list spares the relay, leaves without a verified identity, a leave
// posted again until the group holds it, and the one member that commits
// the pending proposals.
#include "core/engine/groups/group_engine/pending_groups.h"

#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/hub/seams/channel_posting.h"
#include "core/mls/key_package.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

// Runs one pass with no stop request. The events are dropped, so the tests judge a pass by its
// result, the relay's request counts and the stored group.
EngineResult<void> upkeep(GroupMember& m, const Id16& room) {
  return m.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return process_pending_groups(*m.engine, s, room, events);
  });
}

// Gives 0 when the group cannot be loaded, which no expectation here takes for a real member
// count.
size_t leaves(GroupMember& m, const Id16& room) {
  auto g = GroupWorld::group(m, room);
  return g ? g->tree().occupied_leaves().size() : 0;
}

void put_value(GroupMember& m, std::string_view ns, ByteView key, ByteView value) {
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(ns, key, value); })
                  .has_value());
}

// Changes only the room record and leaves the MLS group untouched. A room set to kLeaving this way
// has no proposal yet, so the first pass has to make one.
void set_state(GroupMember& m, const Id16& room, GroupState state) {
  GroupRecord r = *GroupWorld::record(m, room);
  r.state = state;
  storage::WriteBatch batch;
  put_group_record(r, batch);
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->commit_batch(batch); }).has_value());
}

// keep_list stores on m's device a list of who's devices fetched at `at`.
void keep_list(ConversationWorld& w, GroupMember& m, GroupMember& who, uint64_t at, std::vector<Id16> active,
               std::vector<Id16> revoked = {}) {
  // The row is written straight to m's store under the same namespace and key that fresh_kept_list
  // reads, so a test picks the list's age and content without a relay request.
  records::CachedDeviceList kept;
  kept.fetched_at_ms = at;
  kept.list = records::DeviceList{who.identity, w.list_versions[who.identity], std::move(active), std::move(revoked)};
  put_value(m, kDeviceListsNamespace, who.identity, kept.to_versioned());
}

// join lets every device of each identity join a conversation of w[0].
Id16 conversation(ConversationWorld& w, const std::vector<GroupMember*>& with) {
  // w[0] creates the room, then every device of each invited identity makes a mailbox pass to
  // join. A failed creation is recorded as a test failure and gives a zero id, so the caller
  // continues to its own assertions.
  std::vector<Key32> ids;
  for (GroupMember* m : with) ids.push_back(m->identity);
  auto room = create_group(*w[0].engine, ids, "chat");
  EXPECT_TRUE(room.has_value()) << (room ? "" : std::string(room.error().code()));
  if (!room) return Id16{};
  for (GroupMember* m : with) {
    std::vector<GroupMember*> all = w.devices_of(*m);
    for (GroupMember* d : all) w.mailbox_pass(*d);
  }
  return *room;
}

TEST(PendingGroups, ARevokedDeviceIsRemovedByOneCommitWithoutAWelcome) {
  ConversationWorld w(2);
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  const Id16 room = conversation(w, {&w[1]});
  // Three leaves: a, and both devices of person_b.
  ASSERT_EQ(leaves(a, room), 3u);

  w.publish_list(w[1], {b2.device});
  // Advancing by exactly the limit is enough, since an age equal to kDeviceListFreshMs already
  // counts as stale. Without this step the test would depend on what a had fetched while the room
  // was set up.
  w.clock->advance(kDeviceListFreshMs);  // whatever a kept is stale now
  const uint64_t commits = w.server->requests(RouteId::kPostGroupCommit);
  ASSERT_TRUE(upkeep(a, room).has_value());
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits + 1);
  EXPECT_EQ(leaves(a, room), 2u);
  auto outbox = a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
  ASSERT_TRUE(outbox.has_value());
  EXPECT_TRUE(outbox->empty()) << "no Welcome";

  {
    // Both identities' rows are settled by now: the refresh in the first pass left a kept list
    // that carries b's remaining device, so the second pass clears it from the store alone.
    SCOPED_TRACE("the next pass: the list just fetched decides, nothing is asked or committed");
    const uint64_t fetches = w.server->requests(RouteId::kGetDeviceList);
    ASSERT_TRUE(upkeep(a, room).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kGetDeviceList), fetches);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits + 1);
  }
  // The removed device learns of its removal by reading the commit from the stream, which turns
  // its record to kLeft.
  ASSERT_TRUE(GroupWorld::catch_up(b2, room).has_value());
  EXPECT_EQ(GroupWorld::record(b2, room)->state, GroupState::kLeft);
  ASSERT_TRUE(GroupWorld::catch_up(w[1], room).has_value());
  GroupWorld::check_converged(room, {&a, &w[1]}, "after the removal");
}

// NamingServer stands in for a linked server's rules: it names the members
// it is given, or fails.
class NamingServer final : public ChannelPosting {
 public:
  ChannelPostVerdict check_channel_post(const records::ServerState&, const records::Key32&, const records::Id16&,
                                        const records::RoomOpKind&) override {
    return ChannelPostVerdict::kRefused;
  }
  Result<void, records::EngineError> post_to_channel(Engine&, UnlockedSession&, const records::Id16&,
                                                     const records::RoomOp&, const records::HlcState&,
                                                     const records::ServerState&, std::vector<EngineEvent>&,
                                                     std::stop_token) override {
    return Err(EngineError::invalid_input("room"));
  }
  Result<std::vector<Bytes>, records::EngineError> server_group_members_check(Engine&, UnlockedSession&,
                                                                              const records::Id16& room,
                                                                              const mls::Group&) override {
    // Recorded before the failure is returned, so a test can tell a check that failed from one
    // that was not asked.
    asked.push_back(room);
    if (fail) return Err(EngineError::storage());
    return names;
  }
  std::vector<Bytes> names;
  bool fail = false;
  std::vector<records::Id16> asked;
};

Bytes key_of_device(GroupMember& m, const Id16& room, const Id16& device) {
  // group_leaf_members returns its list by value, so the loop stays valid although the temporary
  // group is gone once the list is built.
  for (const LeafMember& l : group_leaf_members(*GroupWorld::group(m, room))) {
    if (l.binding && l.binding->device == device) return l.key;
  }
  ADD_FAILURE() << "no such leaf";
  return {};
}

// The three parts share one world and build on each other: a's group has three leaves in the
// first, two after the second and one after the third.
TEST(PendingGroups, TheServerCheckAddsItsNamesOnceAndItsFailureEndsTheStep) {
  ConversationWorld w(2);
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b1 = w[1];
  const Id16 room = conversation(w, {&b1});
  // The test keeps its own pointer to the server so that it can change names and fail between
  // passes while a's engine uses the same object.
  auto server = std::make_shared<NamingServer>();
  a.engine->set_channel_posting(server);
  auto commits = [&] { return w.server->requests(RouteId::kPostGroupCommit); };

  {
    SCOPED_TRACE("the check fails: its error, nothing committed");
    server->fail = true;
    // A name is set along with the failure, so an unchanged commit count shows that names are not
    // acted on when the check returns an error.
    server->names = {key_of_device(a, room, b1.device)};
    const uint64_t before = commits();
    auto r = upkeep(a, room);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::storage());
    EXPECT_EQ(commits(), before);
    EXPECT_EQ(server->asked, std::vector<Id16>{room});
    server->fail = false;
  }
  {
    SCOPED_TRACE("b2 revoked and named by the server too: removed once, in one commit");
    w.publish_list(b1, {b2.device});
    w.clock->advance(kDeviceListFreshMs);
    // b2 now comes up three times, once from the device list and twice from the server. add_once
    // reduces these to one key, and the pass still makes a single commit.
    server->names = {key_of_device(a, room, b2.device), key_of_device(a, room, b2.device)};
    const uint64_t before = commits();
    ASSERT_TRUE(upkeep(a, room).has_value());
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(leaves(a, room), 2u);
  }
  {
    SCOPED_TRACE("b1 on its list but named by the server: removed");
    // b1 is still on the list fetched in the part before, and the clock has not moved since, so
    // the server's name is the only ground for this removal.
    server->names = {key_of_device(a, room, b1.device)};
    const uint64_t before = commits();
    ASSERT_TRUE(upkeep(a, room).has_value());
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(leaves(a, room), 1u);
  }
}

TEST(PendingGroups, ARemovalSomeoneElseMadeFirstLeavesNothingToDoWhichTheDispatcherTakesAsDone) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 room = conversation(w, {&b, &c});
  // b has to be at the group's current epoch before it can commit the removal of c below.
  ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
  auto server = std::make_shared<NamingServer>();
  a.engine->set_channel_posting(server);
  // The key is read while a's group still has c's leaf; after the catch-up there would be no leaf
  // to take it from.
  server->names = {key_of_device(a, room, c.device)};

  // b removes c; a has not read that commit when its check names c.
  ASSERT_TRUE(b.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return commit_group_change(*b.engine, s, room, events, {}, kCommitAttempts, [&](GroupHandle& h) {
      return commit_remove_members(h.group, h.context.device, {c.identity});
    });
  }).has_value());
  const uint64_t commits = w.server->requests(RouteId::kPostGroupCommit);
  // The pass finds c in a's old group and starts a removal. The commit path first reads b's
  // commit, after which none of the listed leaves is left, so it ends with the nothing-to-do error
  // and posts no commit.
  auto r = upkeep(a, room);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::invalid_input(kNothingToDo));
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits);
  EXPECT_EQ(leaves(a, room), 2u) << "b's removal caught up";

  // Through the dispatcher's step a goal already reached is success.
  server->names = {Bytes{1, 2, 3}};  // names nobody in the group
  auto stepped = a.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return a.engine->group_steps().process_pending_groups(*a.engine, s, room, events, {});
  });
  EXPECT_TRUE(stepped.has_value()) << stepped.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits);
}

TEST(PendingGroups, AKeptListSparesTheRelayForLessThanAnHour) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 room = conversation(w, {&b});
  // Read once, because the clock stands still in this test and every case's age is counted from
  // the same moment.
  const uint64_t now = w.clock->now_unix_ms();
  const std::vector<Id16> only_b{b.device};

  struct Case {
    const char* why;
    std::function<void()> keep;
    bool fault;
    bool fetched;
  };
  // Each case writes its own kept list first, since a fetch in the case before leaves a newer row
  // behind. In the cases that fetch without a fault, the published list still carries b, so b
  // stays even where the kept list lacks it or names it revoked.
  const Case cases[] = {
      {"3,599,999 ms old, naming the device", [&] { keep_list(w, a, b, now - 3'599'999, only_b); }, false, false},
      {"dated ahead of the clock", [&] { keep_list(w, a, b, now + 10, only_b); }, false, false},
      {"3,600,000 ms old", [&] { keep_list(w, a, b, now - 3'600'000, only_b); }, false, true},
      {"fresh, without the device", [&] { keep_list(w, a, b, now, {}); }, false, true},
      {"fresh, naming the device revoked", [&] { keep_list(w, a, b, now, only_b, only_b); }, false, true},
      {"a value that does not decode", [&] { put_value(a, kDeviceListsNamespace, b.identity, Bytes{0x01, 0xff}); }, false,
       true},
      {"stale, and the relay fails the fetch: b stays", [&] { keep_list(w, a, b, 0, {}); }, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    c.keep();
    // The fault lasts for one request, which the single fetch of this pass uses up. The failed
    // request still counts, so this case expects one fetch, and the stale list without b must not
    // be used against b.
    if (c.fault) w.server->set_fault(RouteId::kGetDeviceList, FaultMode::with_status(503).for_times(1));
    const uint64_t fetches = w.server->requests(RouteId::kGetDeviceList);
    const uint64_t commits = w.server->requests(RouteId::kPostGroupCommit);
    ASSERT_TRUE(upkeep(a, room).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kGetDeviceList), fetches + (c.fetched ? 1 : 0));
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits) << "b stays";
    EXPECT_EQ(leaves(a, room), 2u);
  }
}

TEST(PendingGroups, ALeafWithoutAVerifiedIdentityIsRemovedWithoutALookup) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 room = conversation(w, {&b});

  // A leaf whose credential binds nothing gets into a's group.
  mls::Storage scratch;
  auto signer = crypto::Ed25519KeyPair::generate();
  ASSERT_TRUE(signer.has_value());
  const uint64_t now_s = w.clock->now_unix_ms() / 1000;
  // The credential has the full kLeafCredentialSize but is filled with one repeated byte, so it is
  // its content, not its length, that fails to bind an identity.
  auto bare = mls::create_key_package(scratch, *signer, mls::Credential::basic(Bytes(kLeafCredentialSize, 0x5a)),
                                      key_package_lifetime(now_s));
  ASSERT_TRUE(bare.has_value());
  ASSERT_TRUE(a.with_session([&](UnlockedSession& s) {
    // Commits the add directly on a's loaded group. The key package is validated as an MLS package
    // only, which is how a leaf without a verified identity gets past this step and leaves the
    // removal to the upkeep.
    return run_group_commit(*a.engine, s, room, {}, [&](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
      auto kp = mls::validate_key_package(*bare, now_s);
      if (!kp) return Err(CommitError::kFailed);
      mls::CommitOptions options;
      options.adds.push_back(std::move(kp).value());
      auto out = h.group.commit(h.context.device.signer, options);
      if (!out) return Err(CommitError::kFailed);
      return finish_commit(h.group, std::move(out).value());
    });
  }).has_value());
  ASSERT_EQ(leaves(a, room), 3u);

  // A fresh list that carries b means b needs no request. Any rise in the fetch count would
  // therefore come from the unbound leaf.
  keep_list(w, a, b, w.clock->now_unix_ms(), {b.device});
  const uint64_t fetches = w.server->requests(RouteId::kGetDeviceList);
  const uint64_t commits = w.server->requests(RouteId::kPostGroupCommit);
  ASSERT_TRUE(upkeep(a, room).has_value());
  EXPECT_EQ(w.server->requests(RouteId::kGetDeviceList), fetches) << "no lookup";
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupCommit), commits + 1);
  EXPECT_EQ(leaves(a, room), 2u);
  auto g = GroupWorld::group(a, room);
  // The two identities are expected in ascending order, whichever of them happens to be smaller,
  // so the test does not rest on the key values.
  EXPECT_EQ(group_member_identities(*g), (std::vector<Key32>{std::min(a.identity, b.identity),
                                                             std::max(a.identity, b.identity)}));
}

// One leave followed from the first proposal to the commit, with the parts in a fixed order. The
// post count is measured from `first`: one proposal, none while it is pending, a second after a
// foreign commit drops it.
TEST(PendingGroups, ALeaveIsPostedUntilTheGroupHoldsItAndOnlyTheLowestLeafCommitsIt) {
  ConversationWorld w(3);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const Id16 room = conversation(w, {&b, &c});
  // b and c read the stream up to the current epoch first, so what follows depends only on the
  // leave and not on earlier commits they had not seen.
  for (GroupMember* m : {&b, &c}) ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());
  auto posts = [&] { return w.server->requests(RouteId::kPostGroupMessage); };
  auto commits = [&] { return w.server->requests(RouteId::kPostGroupCommit); };

  set_state(b, room, GroupState::kLeaving);
  const uint64_t first = posts();
  ASSERT_TRUE(upkeep(b, room).has_value());
  EXPECT_EQ(posts(), first + 1) << "the leave proposal";
  {
    SCOPED_TRACE("its own removal is pending: nothing posted");
    ASSERT_TRUE(upkeep(b, room).has_value());
    EXPECT_EQ(posts(), first + 1);
  }
  {
    SCOPED_TRACE("a commit of a that never saw it: b proposes again in the new epoch");
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) {
      // run_group_commit works on the group as a holds it, without b's proposal. The new epoch it
      // creates discards proposals made in the old one, so b's leave is lost and has to be made
      // again.
      return run_group_commit(*a.engine, s, room, {}, [](GroupHandle& h) {
        return commit_pending_changes(h.group, h.context.device);
      });
    }).has_value());
    ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
    // With no pending proposal, b's own leaf is no longer among the pending removals, and that is
    // the condition under which the next pass posts again.
    EXPECT_TRUE(GroupWorld::group(b, room)->pending_proposals().empty());
    ASSERT_TRUE(upkeep(b, room).has_value());
    EXPECT_EQ(posts(), first + 2);
  }

  // Both members must hold the proposal before either runs its pass. Otherwise c's zero commits
  // would only show that it had nothing to commit, not that it gave way to a.
  for (GroupMember* m : {&a, &c}) {
    ASSERT_TRUE(GroupWorld::catch_up(*m, room).has_value());
    ASSERT_EQ(GroupWorld::group(*m, room)->pending_proposals().size(), 1u);
  }
  {
    SCOPED_TRACE("c is not the lowest remaining leaf: it commits nothing");
    const uint64_t before = commits();
    ASSERT_TRUE(upkeep(c, room).has_value());
    EXPECT_EQ(commits(), before);
  }
  {
    SCOPED_TRACE("a is: its commit removes b");
    const uint64_t before = commits();
    // b's leaf is excluded as leaving and a's is the lowest of the two left, so a commits; the
    // proposal is covered by that commit and the group goes from three leaves to two.
    ASSERT_TRUE(upkeep(a, room).has_value());
    EXPECT_EQ(commits(), before + 1);
    EXPECT_EQ(leaves(a, room), 2u);
  }
  ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
  EXPECT_EQ(GroupWorld::record(b, room)->state, GroupState::kLeft);
  {
    SCOPED_TRACE("a left group is not worked");
    // The sum covers both kinds of request, since a left room must bring neither another leave
    // proposal nor a commit.
    const uint64_t before = posts() + commits();
    ASSERT_TRUE(upkeep(b, room).has_value());
    EXPECT_EQ(posts() + commits(), before);
  }
  ASSERT_TRUE(GroupWorld::catch_up(c, room).has_value());
  GroupWorld::check_converged(room, {&a, &c}, "after b left");
}

}  // namespace
}  // namespace orv::engine
