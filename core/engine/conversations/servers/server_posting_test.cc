// Posting into a server room against the test relay's faults: retries,
// replies lost or unreadable, catch-ups that stop short, the "server-own"
// copies, the log transfer in pieces, and the log upkeep of the dispatcher.
#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/conversations/servers/server_upkeep.h"
#include "core/engine/testing/server_world.h"
#include "core/relay/records_groups.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "test-relay/faults.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
using test_relay::FaultMode;
using test_relay::RouteId;

// Carries no count, so it meets each post until clear_faults. Unauthorized is the one refusal
// after which sign_and_post_server_op builds and posts again; other refusals end the call at once.
FaultMode unauthorized() {
  return FaultMode::with_status(401, relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "epoch"));
}

// Counts the plain copies of all rooms in m's store, not of one server. A failed listing fails the
// test through EXPECT_TRUE, so the 0 then returned cannot pass for an empty namespace.
size_t own_copies(GroupMember& m) {
  auto listed = m.with_session([](UnlockedSession& s) { return s.identity().store->kv_list(kServerOwnNamespace); });
  EXPECT_TRUE(listed.has_value());
  return listed ? listed->size() : 0;
}

// ops_of counts the log entries of m whose kind has index `kind`.
size_t ops_of(GroupMember& m, const Id16& server, size_t kind) {
  size_t n = 0;
  for (const records::ServerLogEntry& e : ServerWorld::log(m, server)) n += e.op.body.kind.index() == kind ? 1 : 0;
  return n;
}

// Positions of the alternatives in ServerOpKind, compared with kind.index() in ops_of. They must
// follow that variant's order: after a reordering, a check that expects 0 entries could pass while
// counting the wrong kind.
constexpr size_t kCreateChannelKind = 1;
constexpr size_t kRenameKind = 2;

// A owns the server and B is a plain member who already holds its state, so either can run an
// operation. B's state is checked here because without it B's operations would end as InvalidInput
// "server" before the trial.
struct Posting : ::testing::Test {
  Posting() : w(2) {
    server = w.create_server(a());
    EXPECT_TRUE(w.add_to_server(a(), server, {&b()}).has_value());
    w.run_passes();
    EXPECT_TRUE(ServerWorld::state(b(), server).has_value());
  }
  GroupMember& a() { return w[0]; }
  GroupMember& b() { return w[1]; }
  // Requests that reached the route, refused ones included. The setup has already made some, so
  // tests compare differences.
  uint64_t posts() const { return w.server->requests(RouteId::kPostGroupMessage); }
  uint64_t reads() const { return w.server->requests(RouteId::kGetGroupMessages); }
  // The seed is the id the channel's room id is derived from, so each further channel in the same
  // server needs another seed.
  EngineResult<void> make_channel(GroupMember& m, uint8_t seed, const std::string& name = "general") {
    return ServerWorld::run_op(m, server, so::CreateChannel{Id16{seed}, std::nullopt, name});
  }
  ServerWorld w;
  Id16 server{};
};

TEST_F(Posting, EveryRefusedPostIsFollowedByACatchUpAndAFreshAttempt) {
  const uint64_t p0 = posts();
  const uint64_t r0 = reads();
  w.server->set_fault(RouteId::kPostGroupMessage, unauthorized());
  auto r = make_channel(a(), 1);
  w.server->clear_faults();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(records::RelayErrorCode::kUnauthorized));
  // One post for each of the kServerOpAttempts attempts.
  EXPECT_EQ(posts() - p0, 4u);
  // The reads are the catch-ups that open the four attempts. A refused post returns from
  // post_to_channel before its own catch-up, and Unauthorized is not an unclear ending, so
  // landed_after_all adds no read.
  EXPECT_EQ(reads() - r0, 4u);
  // A refusal says the relay kept nothing: no copy waits for an echo.
  EXPECT_EQ(own_copies(a()), 0u);
}

TEST_F(Posting, PostsTakenButNeverStoredEndAsAConflictAfterFourAttempts) {
  const uint64_t p0 = posts();
  // The made-up receipt names stream position 1, which A's cursor has already passed. The
  // operation therefore counts as read past and not found, and each attempt posts a new one; a
  // position far ahead would keep the loop waiting after a single post.
  w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::raw_body(relay::GroupPostReceipt{1, 0}.to_versioned()));
  auto r = make_channel(a(), 1);
  w.server->clear_faults();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(records::RelayErrorCode::kConflict));
  EXPECT_EQ(posts() - p0, 4u);
  // Reading on must not bring the operation in late, after it was answered as failed.
  w.run_passes();
  EXPECT_EQ(ops_of(a(), server, kCreateChannelKind), 0u);
}

// The relay stored the post and its answer was lost: the device reads the
// room again at once, finds its operation there, and answers it as done;
// the echo is applied once, on every member.
TEST_F(Posting, ALostOrUnreadableReplyIsAnsweredByTheRoomAndTheEchoIsAppliedOnce) {
  struct Case {
    const char* why;
    FaultMode fault;
  };
  const Case cases[] = {
      {"the connection drops after the relay stored the post", FaultMode::dropped_connection().for_times(1)},
      {"the reply is one byte long", FaultMode::one_byte_long().for_times(1)},
  };
  uint8_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Both cases run in one server, so the count starts from what the case before left.
    const size_t before = ops_of(a(), server, kCreateChannelKind);
    // Only the first post meets the fault. A second attempt would go through and add a second
    // entry, which the count below would show.
    w.server->set_fault(RouteId::kPostGroupMessage, c.fault);
    auto r = make_channel(a(), seed++);
    w.server->clear_faults();
    EXPECT_TRUE(r.has_value()) << "a change the relay took is answered as made";
    // Checked before any pass runs: the entry is there because landed_after_all caught the room up
    // within the call.
    EXPECT_EQ(ops_of(a(), server, kCreateChannelKind), before + 1);
    w.run_passes();
    // The copy outlives the unclear failure, since only a refusal deletes it, and is gone once the
    // echo has been taken in.
    EXPECT_EQ(own_copies(a()), 0u);
    EXPECT_EQ(ops_of(a(), server, kCreateChannelKind), before + 1);
    EXPECT_EQ(ops_of(b(), server, kCreateChannelKind), before + 1);
  }
}

TEST_F(Posting, ACatchUpStoppedShortReadsOnInsteadOfPostingAgain) {
  // While A posts, 70 other messages come first, and A reads one per page:
  // the catch-up after A's post stops before reaching it.
  auto& switch_a = *w.ack_switches[&a()];
  switch_a.page_limit = 1;
  // Runs after A has sealed its operation and before the relay gets it, so B's 70 messages take
  // the earlier stream positions. They are log requests, not operations: the log head A built on
  // stays the current one.
  switch_a.before_group_post = [&] {
    for (int i = 0; i < 70; ++i) {
      auto posted = b().with_session([&](UnlockedSession& s) {
        return post_server_message(*b().engine, s, server,
                                   records::ServerMessage{records::server_message::LogRequest{b().identity}});
      });
      ASSERT_TRUE(posted.has_value());
    }
  };
  auto r = make_channel(a(), 1);
  switch_a.page_limit = 0;
  // The accepted post is held in `awaiting`, and the following attempts only read on until its
  // head shows up. Posting anew instead would leave two channel entries in the log.
  EXPECT_TRUE(r.has_value()) << (r ? "" : std::string(r.error().code()));
  w.run_passes();
  EXPECT_EQ(ops_of(a(), server, kCreateChannelKind), 1u);
  EXPECT_EQ(ops_of(b(), server, kCreateChannelKind), 1u);
}

TEST_F(Posting, TheTrialSplitsRefusalsByRightFromOtherRefusals) {
  ASSERT_TRUE(make_channel(a(), 1).has_value());
  w.run_passes();
  // Derived from the same seed that make_channel was given above.
  const Id16 channel = servers::channel_room_id(server, Id16{1});
  const uint64_t p0 = posts();
  auto too_long = ServerWorld::run_op(a(), server, so::RenameChannel{channel, std::string(101, 'n')});
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(), EngineError::invalid_input("request"));
  // The right is checked before the name.
  auto by_member = ServerWorld::run_op(b(), server, so::RenameChannel{channel, std::string(101, 'n')});
  ASSERT_FALSE(by_member.has_value());
  EXPECT_EQ(by_member.error(), EngineError::not_permitted());
  auto no_server = ServerWorld::run_op(a(), Id16{0x42}, so::RenameChannel{channel, "x"});
  ASSERT_FALSE(no_server.has_value());
  EXPECT_EQ(no_server.error(), EngineError::invalid_input("server"));
  // All three end before post_to_channel: the first two in the trial on the local state, the last
  // for want of a state.
  EXPECT_EQ(posts(), p0);
  EXPECT_EQ(ops_of(a(), server, kRenameKind), 0u);
}

TEST(ServerErrors, RefusalCodesSplitByRankAndRight) {
  // Runs past 31 because the refusal mask has 32 bits: codes above 26 must be turned away before
  // the shift, which is undefined from 32 on.
  for (uint32_t code = 0; code <= 40; ++code) {
    SCOPED_TRACE(code);
    const bool by_right = (code >= 6 && code <= 13) || code == 26;
    EXPECT_EQ(server_op_refusal(code),
              by_right ? EngineError::not_permitted() : EngineError::invalid_input("request"));
  }
}

// set_log_size makes m's log of a server n entries long: the Create, then
// made-up entries (none: the Create removed too).
void set_log_size(GroupMember& m, const Id16& server, size_t n) {
  // Expects a server fresh from create_server, whose log holds just entry 0; entries beyond n are
  // not removed. The added entries carry empty, unsigned operations, good for counting and
  // splitting but not for replay.
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    storage::WriteBatch batch;
    for (size_t i = 1; i < n; ++i) {
      batch.add_put(kServerLogNamespace, servers::id_seq_key(server, i), records::ServerLogEntry{i, {}}.to_versioned());
    }
    if (n == 0) batch.add_delete(kServerLogNamespace, servers::id_seq_key(server, 0));
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  }).has_value());
}

TEST_F(Posting, TheLogGoesInPiecesOfFortyOneAtATime) {
  struct Case {
    const char* why;
    size_t entries;
    std::optional<uint32_t> failing_post;
    uint64_t posts;
    std::optional<EngineError> error;
  };
  // With 81 entries the pieces hold 40, 40 and 1. The second post gets the 500 and still counts as
  // a request, hence two posts and not three.
  const Case cases[] = {
      {"only the Create: one piece", 1, std::nullopt, 1, std::nullopt},
      {"40 entries: one piece", 40, std::nullopt, 1, std::nullopt},
      {"41 entries: two pieces", 41, std::nullopt, 2, std::nullopt},
      {"no entry: nothing posted", 0, std::nullopt, 0, std::nullopt},
      {"the second of three fails: the third is never posted", 81, 2, 2, EngineError::relay_unreachable()},
      {"over the gathering cap: nothing posted", 50'001, std::nullopt, 0, EngineError::internal()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // B is never added to this server: the recipient is only named in the pieces, and the test
    // looks at the posts alone.
    const Id16 own = w.create_server(a(), "log");
    set_log_size(a(), own, c.entries);
    if (c.failing_post) {
      w.server->set_fault(RouteId::kPostGroupMessage,
                          FaultMode::with_status(500).from_request(*c.failing_post).for_times(1));
    }
    // Taken after the server is made, so that posts from its creation do not count.
    const uint64_t p0 = posts();
    auto r = a().with_session(
        [&](UnlockedSession& s) { return send_server_log(*a().engine, s, own, b().identity); });
    w.server->clear_faults();
    EXPECT_EQ(posts() - p0, c.posts);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.has_value());
    }
  }
}

}  // namespace
}  // namespace orv::engine::testing
