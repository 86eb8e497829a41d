// The dispatcher's server upkeep over real engines: answering the members
// who asked for the log (or dismissing them when the room, the asker or this
// device is not in good standing), asking for it when wanted, and a newcomer
// whose first log never came.
#include "core/engine/conversations/servers/server_upkeep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "test-relay/faults.h"

namespace orv::engine::testing {
namespace {

using test_relay::FaultMode;
namespace so = records::server_op;
using test_relay::RouteId;

struct Upkeep : ::testing::Test {
  Upkeep() : w(4) {
    server = w.create_server(a());
    EXPECT_TRUE(w.add_to_server(a(), server, {&b(), &c()}).has_value());
    w.run_passes();
  }
  GroupMember& a() { return w[0]; }
  GroupMember& b() { return w[1]; }
  GroupMember& c() { return w[2]; }
  GroupMember& outsider() { return w[3]; }
  uint64_t posts() const { return w.server->requests(RouteId::kPostGroupMessage); }

  static void ask(GroupMember& m, ByteView key) {
    static constexpr uint8_t kMark[] = {0x01};
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_put(kServerLogAskedNamespace, key, kMark);
    }).has_value());
  }
  static std::vector<Bytes> asked(GroupMember& m) {
    std::vector<Bytes> out;
    auto listed = m.with_session([](UnlockedSession& s) { return s.identity().store->kv_list(kServerLogAskedNamespace); });
    EXPECT_TRUE(listed.has_value());
    if (listed) {
      for (const auto& e : *listed) out.emplace_back(e.key.span().begin(), e.key.span().end());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  StepResult upkeep(GroupMember& m, const Id16& room) {
    return m.with_session([&](UnlockedSession& s) {
      std::vector<EngineEvent> events;
      return server_upkeep(*m.engine, s, room, events);
    });
  }
  Bytes key(const Key32& who) const {
    auto k = servers::server_member_key(server, who);
    return Bytes(k.begin(), k.end());
  }
  std::vector<Key32> room_members(GroupMember& m) {
    auto members = m.with_session([&](UnlockedSession& s) -> EngineResult<std::vector<Key32>> {
      MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
      mls::Group group = ORV_TRY(load_mls_group(ctx, server));
      return group_member_identities(group);
    });
    EXPECT_TRUE(members.has_value());
    return members ? std::move(members).value() : std::vector<Key32>{};
  }
  void set_room_state(GroupMember& m, GroupState state) {
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) -> EngineResult<void> {
      std::optional<GroupRecord> record = ORV_TRY(get_group_record(*m.engine, s, server));
      if (!record) return Err(records::EngineError::invalid_input("room"));
      record->state = state;
      storage::WriteBatch batch;
      put_group_record(*record, batch);
      if (!s.identity().store->commit_batch(batch)) return Err(records::EngineError::storage());
      return Ok();
    }).has_value());
  }


  ServerWorld w;
  Id16 server{};
};

TEST_F(Upkeep, AnswersMembersDismissesOthersAndKeepsWhatIsNotItsToTouch) {
  ASSERT_TRUE(ServerWorld::state(c(), server).has_value());
  const Bytes b_key = key(b().identity);
  const Bytes short_key(b_key.begin(), b_key.end() - 1);
  Bytes long_key = b_key;
  long_key.push_back(0);
  const Bytes other_server = [&] {
    auto k = servers::server_member_key(Id16{0x99}, b().identity);
    return Bytes(k.begin(), k.end());
  }();
  for (const Bytes& k : {key(b().identity), key(c().identity), key(outsider().identity), short_key, long_key, other_server}) {
    ask(a(), k);
  }
  // The first answer fails: that asker waits, the next is still answered.
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::with_status(500).for_times(1));
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(a(), server).has_value());
  w.server->clear_faults();
  // Two members asked: one failed post, one piece (the log is the Create).
  EXPECT_EQ(posts() - p0, 2u);
  std::vector<Bytes> left = asked(a());
  // Kept: one of the two members, and the three keys that are not this
  // server's asker keys; the outsider's request is dismissed.
  EXPECT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count(left.begin(), left.end(), key(outsider().identity)), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), short_key), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), long_key), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), other_server), 1);
  const bool b_left = std::count(left.begin(), left.end(), key(b().identity)) == 1;
  const bool c_left = std::count(left.begin(), left.end(), key(c().identity)) == 1;
  EXPECT_NE(b_left, c_left);

  // The next pass answers the one left over.
  EXPECT_TRUE(upkeep(a(), server).has_value());
  EXPECT_EQ(asked(a()).size(), 3u);
}

// However often a member asks, it is sent the log once per log head: a
// second copy of the same log would tell it nothing and cost every member
// of the room a fetch.
TEST_F(Upkeep, AnAskerIsAnsweredOncePerLogHead) {
  struct Step {
    const char* why;
    bool move_head;
    uint64_t posts;
  };
  const Step steps[] = {
      {"first request: answered", false, 1},
      {"again at the same head: dismissed unanswered", false, 0},
      {"and again: still dismissed", false, 0},
      {"the head moved: answered again", true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.move_head) {
      ASSERT_TRUE(ServerWorld::run_op(a(), server, so::CreateChannel{Id16{0x61}, std::nullopt, "x"}).has_value());
    }
    ask(a(), key(b().identity));
    const uint64_t p0 = posts();
    EXPECT_TRUE(upkeep(a(), server).has_value());
    EXPECT_EQ(posts() - p0, step.posts);
    EXPECT_TRUE(asked(a()).empty());
  }
}

TEST_F(Upkeep, AMemberWithoutTheInviteBitDismissesEveryRequest) {
  ask(b(), key(c().identity));
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(b(), server).has_value());
  EXPECT_EQ(posts(), p0);
  EXPECT_TRUE(asked(b()).empty());
}

TEST_F(Upkeep, RoomsThatAreNoServersOwnAreLeftAlone) {
  auto group = create_group(*a().engine, {b().identity}, "talk");
  ASSERT_TRUE(group.has_value());
  ask(a(), servers::server_member_key(*group, b().identity));
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(a(), Id16{0x31}).has_value());
  EXPECT_TRUE(upkeep(a(), *group).has_value());
  EXPECT_EQ(posts(), p0);
  EXPECT_EQ(asked(a()).size(), 1u);
}

// Log requests when the room, the asker or the answering device is not in
// good standing.
TEST_F(Upkeep, AServerRoomThatIsNotActiveKeepsItsRequestsUnanswered) {
  ask(a(), key(b().identity));
  const uint64_t p0 = posts();
  for (GroupState state : {GroupState::kLeaving, GroupState::kLeft}) {
    SCOPED_TRACE(static_cast<uint32_t>(state));
    set_room_state(a(), state);
    EXPECT_TRUE(upkeep(a(), server).has_value());
    EXPECT_EQ(posts(), p0);
    EXPECT_EQ(asked(a()), std::vector<Bytes>{key(b().identity)});
  }
  // Active again, the same request is answered with the one piece.
  set_room_state(a(), GroupState::kActive);
  EXPECT_TRUE(upkeep(a(), server).has_value());
  EXPECT_EQ(posts(), p0 + 1);
  EXPECT_TRUE(asked(a()).empty());
}

TEST_F(Upkeep, ABannedAskerIsDismissedWhileAMemberInGoodStandingIsAnswered) {
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::Ban{c().identity}).has_value());
  w.run_passes();
  std::optional<records::ServerState> state = ServerWorld::state(a(), server);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(servers::is_banned(*state, c().identity));
  const std::vector<Key32> members = room_members(a());
  EXPECT_FALSE(std::binary_search(members.begin(), members.end(), c().identity))
      << "the ban took C out of the room's group";

  ask(a(), key(b().identity));
  ask(a(), key(c().identity));
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(a(), server).has_value());
  // A posted the ban in the epoch its commit ended; A's tail note went out
  // once that commit merged, so the log goes alone.
  EXPECT_EQ(posts(), p0 + 1) << "one log, for B";
  EXPECT_TRUE(asked(a()).empty()) << "C's request is deleted unanswered";
}

TEST_F(Upkeep, ABannedDeviceAnswersNobodyEvenWithTheInviteBitAssigned) {
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::AssignRole{b().identity, servers::kAdminRole}).has_value());
  w.run_passes();
  {
    SCOPED_TRACE("as an admin, B answers C");
    std::optional<records::ServerState> state = ServerWorld::state(b(), server);
    ASSERT_TRUE(state.has_value());
    ASSERT_NE(servers::server_permissions(*state, b().identity) & servers::perm::kInvite, 0);
    ask(b(), key(c().identity));
    const uint64_t p0 = posts();
    EXPECT_TRUE(upkeep(b(), server).has_value());
    EXPECT_EQ(posts(), p0 + 1);
    EXPECT_TRUE(asked(b()).empty());
  }
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::Ban{b().identity}).has_value());
  // Only B's pass runs: B takes in its own ban before anyone entitled
  // takes it out of the room's group.
  w.mailbox_pass(b());
  {
    SCOPED_TRACE("banned, B dismisses every request");
    std::optional<records::ServerState> state = ServerWorld::state(b(), server);
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(servers::is_banned(*state, b().identity)) << "B took in its own ban";
    ask(b(), key(c().identity));
    ask(b(), key(a().identity));
    const uint64_t p0 = posts();
    EXPECT_TRUE(upkeep(b(), server).has_value());
    EXPECT_EQ(posts(), p0);
    EXPECT_TRUE(asked(b()).empty());
  }
}

TEST_F(Upkeep, AWantedLogIsAskedForOnceAndTheTimeNoted) {
  records::ServerRecord r = ServerWorld::record(b(), server);
  r.log_request = records::LogRequestState::kWanted;
  ASSERT_TRUE(b().with_session([&](UnlockedSession& s) {
    return s.identity().store->kv_put(kServersNamespace, server, r.to_versioned());
  }).has_value());
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(b(), server).has_value());
  EXPECT_EQ(posts() - p0, 1u);
  records::ServerRecord after = ServerWorld::record(b(), server);
  EXPECT_EQ(after.log_request, records::LogRequestState::kSent);
  EXPECT_EQ(after.log_requested_at_ms, w.clock->now_unix_ms());
  // Once asked, nothing more is posted however long it has been.
  w.clock->advance(10'000'000);
  EXPECT_TRUE(upkeep(b(), server).has_value());
  EXPECT_EQ(posts() - p0, 1u);
}

TEST(StuckJoiner, ANewcomerWhoseFirstLogFailedAsksAfterTheIntervalAndBecomesReady) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a);
  // The commit goes through; the log that follows the Welcome does not.
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::with_status(500));
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.server->clear_faults();
  const uint64_t p0 = w.server->requests(RouteId::kPostGroupMessage);
  w.run_passes();
  records::ServerRecord waiting = ServerWorld::record(b, server);
  EXPECT_FALSE(waiting.state.has_value());
  EXPECT_TRUE(waiting.joined);
  EXPECT_EQ(waiting.log_requested_at_ms, w.clock->now_unix_ms());
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), p0);

  // Requests for a log this device does not hold yet wait.
  static constexpr uint8_t kMark[] = {0x01};
  const auto a_asked = servers::server_member_key(server, a.identity);
  ASSERT_TRUE(b.with_session([&](UnlockedSession& s) {
    return s.identity().store->kv_put(kServerLogAskedNamespace, a_asked, kMark);
  }).has_value());
  w.clock->advance(599'999);
  w.run_passes();
  EXPECT_FALSE(ServerWorld::state(b, server).has_value());
  auto kept = b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kServerLogAskedNamespace, a_asked); });
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
  w.clock->advance(1);
  w.run_passes();
  ASSERT_TRUE(ServerWorld::state(b, server).has_value());
  EXPECT_EQ(ServerWorld::log(b, server), ServerWorld::log(a, server));
}


TEST(ForgedFirstLog, ALogOfAnotherServerAbortsTheJoinAndLeavesNothingOfTheServer) {
  ServerWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a);
  const Id16 elsewhere = w.create_server(a, "Elsewhere");
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::with_status(500));
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.server->clear_faults();
  w.run_passes();
  ASSERT_TRUE(ServerWorld::record(b, server).joined);
  // The Welcome's sender hands over the log of another of its servers.
  ASSERT_TRUE(a.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    std::vector<records::ServerLogEntry> log = ORV_TRY(load_server_log(*s.identity().store, elsewhere));
    for (auto& p : records::split_log_into_pieces(b.identity, log)) {
      ORV_TRY(post_server_message(*a.engine, s, server, records::ServerMessage{records::server_message::LogPiece{p}}));
    }
    return Ok();
  }).has_value());
  w.seen.clear();
  w.run_passes();
  size_t aborted = 0;
  for (const EngineEvent& e : w.seen[&b]) {
    if (const auto* x = std::get_if<event::ServerJoinAborted>(&e)) aborted += x->server == server ? 1 : 0;
  }
  EXPECT_EQ(aborted, 1u);
  b.with_session([&](UnlockedSession& s) {
    auto rec = s.identity().store->kv_get(kServersNamespace, server);
    ASSERT_TRUE(rec.has_value());
    EXPECT_FALSE(rec->has_value());
    auto group = get_group_record(*b.engine, s, server);
    ASSERT_TRUE(group.has_value());
    EXPECT_FALSE(group->has_value());
    auto context = load_mls_context(*b.engine, s);
    ASSERT_TRUE(context.has_value());
    EXPECT_FALSE(load_mls_group(*context, server).has_value());
    auto log = load_server_log(*s.identity().store, server);
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(log->empty());
  });
}

}  // namespace
}  // namespace orv::engine::testing
