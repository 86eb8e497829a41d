// Server upkeep's answers to log requests when the room, the asker or the
// answering device is not in good standing: an inactive server room, a
// banned asker and a banned device, over real engines.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/groups/group_handle.h"
#include "core/engine/groups/mls_state.h"
#include "core/engine/servers/server_effects.h"
#include "core/engine/servers/server_upkeep.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine::testing {
namespace {

using test_relay::RouteId;
namespace so = records::server_op;

// A owns the server; B and C are members, ready; D is no member.
struct LogAnswers : ::testing::Test {
  // EXPECT is used because gtest's fatal assertions cannot stand in a constructor. The passes let
  // B and C take in the server before a test starts.
  LogAnswers() : w(3) {
    server = w.create_server(a());
    EXPECT_TRUE(w.add_to_server(a(), server, {&b(), &c()}).has_value());
    w.run_passes();
  }
  GroupMember& a() { return w[0]; }
  GroupMember& b() { return w[1]; }
  GroupMember& c() { return w[2]; }
  // Counts the group messages the relay was asked to post, by any device and in any room. Tests
  // read it just before an upkeep and compare after, so the difference is what that upkeep sent.
  uint64_t posts() const { return w.server->requests(RouteId::kPostGroupMessage); }

  // The store key under which a request of who is kept for this server.
  Bytes key(const Key32& who) const {
    auto k = servers::server_member_key(server, who);
    return Bytes(k.begin(), k.end());
  }
  // Puts the request straight into m's store, as if it had been received. Nothing goes through the
  // relay, so posts() does not move.
  static void ask(GroupMember& m, ByteView key) {
    static constexpr uint8_t kMark[] = {0x01};
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_put(kServerLogAskedNamespace, key, kMark);
    }).has_value());
  }
  // Sorted, so that a test can compare the keys with an expected list whatever order the store
  // gives.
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
  StepResult upkeep(GroupMember& m) {
    return m.with_session([&](UnlockedSession& s) {
      std::vector<EngineEvent> events;
      return server_upkeep(*m.engine, s, server, events);
    });
  }
  // Reads the members from m's own stored MLS group, not from the server state, so a banned
  // identity shows up here until its removal reaches that group.
  std::vector<Key32> room_members(GroupMember& m) {
    auto members = m.with_session([&](UnlockedSession& s) -> EngineResult<std::vector<Key32>> {
      MlsContext ctx = ORV_TRY(load_mls_context(*m.engine, s));
      mls::Group group = ORV_TRY(load_mls_group(ctx, server));
      return group_member_identities(group);
    });
    EXPECT_TRUE(members.has_value());
    return members ? std::move(members).value() : std::vector<Key32>{};
  }
  // Rewrites only the state in m's stored group record. The MLS group, the server state and the
  // other devices stay as they were, so a test can set the room back to active.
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

// An inactive room must neither answer nor forget: after each upkeep no message was posted and the
// key is still there. The answer at the end shows that the kept request, not a new one, is served.
TEST_F(LogAnswers, AServerRoomThatIsNotActiveKeepsItsRequestsUnanswered) {
  ask(a(), key(b().identity));
  const uint64_t p0 = posts();
  for (GroupState state : {GroupState::kLeaving, GroupState::kLeft}) {
    SCOPED_TRACE(static_cast<uint32_t>(state));
    set_room_state(a(), state);
    EXPECT_TRUE(upkeep(a()).has_value());
    EXPECT_EQ(posts(), p0);
    EXPECT_EQ(asked(a()), std::vector<Bytes>{key(b().identity)});
  }
  // Active again, the same request is answered with the one piece.
  set_room_state(a(), GroupState::kActive);
  EXPECT_TRUE(upkeep(a()).has_value());
  EXPECT_EQ(posts(), p0 + 1);
  EXPECT_TRUE(asked(a()).empty());
}

// Two requests give one post, yet both keys are gone: an answered request and a dismissed one are
// both deleted, so only the post count tells them apart.
TEST_F(LogAnswers, ABannedAskerIsDismissedWhileAMemberInGoodStandingIsAnswered) {
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::Ban{c().identity}).has_value());
  w.run_passes();
  std::optional<records::ServerState> state = ServerWorld::state(a(), server);
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(servers::is_banned(*state, c().identity));
  const std::vector<Key32> members = room_members(a());
  // Without this, C's dismissal could come from its absence in the group and the test would not
  // show the effect of the ban.
  ASSERT_TRUE(std::binary_search(members.begin(), members.end(), c().identity))
      << "still in the room's group: only the ban dismisses it";

  ask(a(), key(b().identity));
  ask(a(), key(c().identity));
  // Read after the ban and its passes, whose own posts must not count.
  const uint64_t p0 = posts();
  EXPECT_TRUE(upkeep(a()).has_value());
  EXPECT_EQ(posts(), p0 + 1) << "one log, for B";
  EXPECT_TRUE(asked(a()).empty()) << "C's request is deleted unanswered";
}

// The first half is the control: with the admin role B does answer, so its silence in the second
// half comes from the ban and not from a missing permission or a broken setup.
TEST_F(LogAnswers, ABannedDeviceAnswersNobodyEvenWithTheInviteBitAssigned) {
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::AssignRole{b().identity, servers::kAdminRole}).has_value());
  w.run_passes();
  {
    SCOPED_TRACE("as an admin, B answers C");
    std::optional<records::ServerState> state = ServerWorld::state(b(), server);
    ASSERT_TRUE(state.has_value());
    // The invite bit is what entitles B to send a log, so it is confirmed before the answer is
    // expected.
    ASSERT_NE(servers::server_permissions(*state, b().identity) & servers::perm::kInvite, 0);
    ask(b(), key(c().identity));
    const uint64_t p0 = posts();
    EXPECT_TRUE(upkeep(b()).has_value());
    EXPECT_EQ(posts(), p0 + 1);
    EXPECT_TRUE(asked(b()).empty());
  }
  ASSERT_TRUE(ServerWorld::run_op(a(), server, so::Ban{b().identity}).has_value());
  w.run_passes();
  {
    SCOPED_TRACE("banned, B dismisses every request");
    std::optional<records::ServerState> state = ServerWorld::state(b(), server);
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(servers::is_banned(*state, b().identity)) << "B took in its own ban";
    // One plain member and the owner ask, both in good standing, so neither asker gives a reason
    // for dismissal.
    ask(b(), key(c().identity));
    ask(b(), key(a().identity));
    const uint64_t p0 = posts();
    EXPECT_TRUE(upkeep(b()).has_value());
    EXPECT_EQ(posts(), p0);
    // Unlike in an inactive room, the requests are deleted and not kept for later.
    EXPECT_TRUE(asked(b()).empty());
  }
}

}  // namespace
}  // namespace orv::engine::testing
