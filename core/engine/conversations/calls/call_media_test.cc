// The media session between real engines, the test relay and the test call
// server on 127.0.0.1: the room token and what is done with a bad one,
// and a group of three joining one call, whose keys agree and follow the
// group's commits.
#include "core/engine/conversations/calls/call_media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/call_server.h"
#include "core/engine/testing/conversation_world.h"
#include "core/records/signing.h"
#include "test-sfu/test_sfu.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::locked;
using test_relay::FaultMode;
using test_relay::RouteId;

// CallWorld: identities on the test relay, befriended and published, and
// the test call server admitting that relay's tokens by the same clock;
// every engine is configured for that server.
struct CallWorld {
  explicit CallWorld(size_t identities) : w(identities) {
    sfu = testing::start_call_server(w);
    w.publish_all();
    w.befriend_all();
  }

  // join sets a call up at m as the call commands do: claim, room check and
  // token under the session lock, then the media session without it.
  EngineResult<void> join(GroupMember& m, const Id16& room, const calls::SfuLimits& limits = {}) {
    std::optional<CallTicket> ticket;
    std::optional<records::SignedRoomToken> token;
    {
      SessionGuard guard = m.engine->lock_session();
      UnlockedSession* s = ORV_TRY(m.engine->unlocked_session(guard));
      ticket.emplace(ORV_TRY(claim_call_slot(*m.engine, room)));
      ORV_TRY(call_room_check(*m.engine, *s, room));
      token = ORV_TRY(fetch_room_token(*m.engine, *s, room));
    }
    return join_call_media(std::move(*ticket), room, std::move(*token), m.engine, *m.engine->sfu_settings(), limits);
  }

  EngineResult<records::SignedRoomToken> token(GroupMember& m, const Id16& room) {
    return locked(m, [&](Engine& e, UnlockedSession& s) { return fetch_room_token(e, s, room); });
  }

  ConversationWorld w;
  std::unique_ptr<test_sfu::TestSfu> sfu;
};

Bytes encoded(const records::SignedRoomToken& t) { return records::encode_versioned(t); }

TEST(CallMediaTest, TheRoomTokenMustComeFromTheConfiguredRelayForTheRoom) {
  CallWorld cw(2);
  GroupMember& a = cw.w[0];
  GroupMember& b = cw.w[1];
  const Id16 dm = rooms::dm_room_id(a.identity, b.identity);

  auto good = cw.token(a, dm);
  ASSERT_TRUE(good.has_value()) << good.error().code();
  EXPECT_EQ(good->body.room, dm);
  EXPECT_EQ(good->body.relay_id, cw.w.server->relay_id());

  // A token the relay really signed, but for another room; and one signed
  // by a key of the test's own.
  records::SignedRoomToken other_room = *good;
  {
    auto session = locked(a, [&](Engine& e, UnlockedSession& s) {
      return e.session_cache().relay_session_token({}, s.identity().keys, s.identity().device_id, false);
    });
    ASSERT_TRUE(session.has_value());
    relay::RoomTokenRequest req;
    req.room = Id16{0x77};
    auto t = a.engine->relay().post_room_token({}, relay::KeyRef(session->span()), req);
    ASSERT_TRUE(t.has_value());
    other_room = *t;
  }
  const crypto::Ed25519KeyPair stranger = *crypto::Ed25519KeyPair::generate();
  records::RoomToken forged_body = good->body;
  const records::SignedRoomToken forged = records::sign_record(records::label::kRoomToken, forged_body, stranger);

  using records::EngineError;
  struct Case {
    const char* why;
    FaultMode fault;
    std::optional<EngineError> error;
  };
  const Case cases[] = {
      {"a token for another room", FaultMode::raw_body(encoded(other_room)), EngineError::relay_untrusted()},
      {"a token signed by another key", FaultMode::raw_body(encoded(forged)), EngineError::relay_untrusted()},
      {"Unauthorized once, then a token", testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(1),
       std::nullopt},
      {"Unauthorized twice", testing::refusal(401, records::RelayErrorCode::kUnauthorized).for_times(2),
       EngineError::relay(records::RelayErrorCode::kUnauthorized)},
      {"the relay failing", testing::refusal(500, records::RelayErrorCode::kInternal),
       EngineError::relay(records::RelayErrorCode::kInternal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cw.w.server->set_fault(RouteId::kPostRoomToken, c.fault);
    auto got = cw.token(a, dm);
    cw.w.server->clear_fault(RouteId::kPostRoomToken);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error->display());
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().display();
    }
  }

  // Fetching a token connects nobody to the call server.
  EXPECT_EQ(cw.sfu->connection_count(), 0u);
}

TEST(CallMediaTest, AnInviteIsFreshUpToAnHourByTheEngineClock) {
  CallWorld cw(1);
  Engine& e = *cw.w[0].engine;
  const Id16 room{0x42};
  EXPECT_FALSE(call_invite_fresh(e, room)) << "no invite";
  struct Case {
    const char* why;
    int64_t age_ms;
    bool fresh;
  };
  const Case cases[] = {
      {"exactly at the limit", int64_t{kInviteMaxAgeMs}, true},
      {"one ms past it", int64_t{kInviteMaxAgeMs} + 1, false},
      {"stamped ahead of the clock", -5'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    {
      CallStateGuard state(e.call_area());
      state->rooms[room].invited_at = static_cast<uint64_t>(static_cast<int64_t>(e.now_ms()) - c.age_ms);
    }
    EXPECT_EQ(call_invite_fresh(e, room), c.fresh);
  }
}

TEST(CallMediaTest, NoCallServerListeningIsUnreachableAtTheHandshakeLimit) {
  CallWorld cw(2);
  GroupMember& a = cw.w[0];
  const Id16 dm = rooms::dm_room_id(a.identity, cw.w[1].identity);
  std::string gone;
  {
    test_sfu::Options o;
    o.relay_id = cw.w.server->relay_id();
    auto started = test_sfu::TestSfu::start(std::move(o));
    ASSERT_TRUE(started.has_value());
    gone = (*started)->addr();
  }
  a.engine->set_sfu_config(SfuSettings{gone, cw.sfu->cert_der()});
  calls::SfuLimits quick;
  quick.handshake = std::chrono::milliseconds(300);
  quick.attempt = std::chrono::milliseconds(300);
  auto joined = cw.join(a, dm, quick);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), records::EngineError::relay_unreachable());
  CallStateGuard state(a.engine->call_area());
  EXPECT_FALSE(state->join_claim.has_value());
  EXPECT_FALSE(state->active.has_value());
}

std::optional<calls::SframeKey> receive_key(GroupMember& at, const GroupMember& of) {
  CallStateGuard state(at.engine->call_area());
  if (!state->active) return std::nullopt;
  auto it = state->active->keys.participants.find(calls::participant_id(of.identity, of.device));
  if (it == state->active->keys.participants.end() || !it->second.receive) return std::nullopt;
  return it->second.receive->clone();
}

uint64_t own_slot(GroupMember& m) {
  CallStateGuard state(m.engine->call_area());
  return state->active ? state->active->own_slot : 0;
}

// keys_agree checks that every member's receive key for every other is
// that member's own sender key.
void keys_agree(const std::vector<GroupMember*>& members) {
  for (GroupMember* at : members) {
    for (GroupMember* of : members) {
      if (at == of) continue;
      std::optional<calls::SframeKey> got = receive_key(*at, *of);
      ASSERT_TRUE(got.has_value()) << "a receive key at " << at->device[0] << " for " << of->device[0];
      CallStateGuard state(of->engine->call_area());
      ASSERT_TRUE(state->active.has_value());
      EXPECT_TRUE(*got == state->active->keys.sender);
    }
  }
}

std::set<test_sfu::Subscription> all_kinds(std::vector<uint64_t> slots) {
  std::set<test_sfu::Subscription> out;
  for (uint64_t s : slots) {
    for (auto k : {records::MediaKind::kKind0, records::MediaKind::kKind1, records::MediaKind::kKind2}) {
      out.insert({s, k});
    }
  }
  return out;
}

// settles waits until the call server holds exactly `want` for the slot's
// connection; false (with the set held) when it never does.
::testing::AssertionResult settles(const test_sfu::TestSfu& sfu, const Id16& room, uint64_t slot,
                                   const std::set<test_sfu::Subscription>& want) {
  if (sfu.wait_for([&](const test_sfu::TestSfu& s) { return s.subscriptions(room, slot) == want; })) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "slot " << slot << " holds " << sfu.subscriptions(room, slot).size()
                                       << " subscriptions, not " << want.size();
}

TEST(CallMediaTest, AGroupOfThreeJoinsWithAgreeingKeysThatFollowTheGroup) {
  CallWorld cw(4);
  GroupMember& a = cw.w[0];
  GroupMember& b = cw.w[1];
  GroupMember& c = cw.w[2];
  GroupMember& d = cw.w[3];
  auto made = create_group(*a.engine, {b.identity, c.identity}, "call");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  cw.w.mailbox_pass(b);
  cw.w.mailbox_pass(c);
  auto catch_up = [&](GroupMember& m) {
    std::vector<EngineEvent> events;
    auto r = locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events); });
    ASSERT_TRUE(r.has_value()) << r.error().code();
  };

  ASSERT_TRUE(cw.join(a, room).has_value());
  catch_up(b);
  ASSERT_TRUE(cw.join(b, room).has_value());
  catch_up(c);
  {
    SCOPED_TRACE("a group call announces no key of its own");
    CallStateGuard state(b.engine->call_area());
    EXPECT_TRUE(state->active && state->active->keys_from_group);
  }

  // C joins where A and B hold slots: its Join goes out before the flush,
  // which asks for both slots' three kinds and nothing more.
  const uint64_t posts = cw.w.server->requests(RouteId::kPostGroupMessage);
  const size_t logged = cw.sfu->log().size();
  std::optional<size_t> subscribed_at_join;
  cw.w.ack_switches[&c]->before_group_post = [&] {
    subscribed_at_join = cw.sfu->log().size() - logged;
  };
  ASSERT_TRUE(cw.join(c, room).has_value());
  EXPECT_EQ(subscribed_at_join, std::optional<size_t>(1)) << "only C's own Join reached the server";
  EXPECT_EQ(cw.w.server->requests(RouteId::kPostGroupMessage), posts + 1) << "a Join and no KeyUpdate";
  // Frames reach the server after the send returns; wait for them to be
  // read before looking.
  ASSERT_TRUE(cw.sfu->wait_for([&](const test_sfu::TestSfu& s) { return s.log().size() >= logged + 7; }))
      << "C's six Subscribes never reached the call server";
  const std::vector<std::string> log = cw.sfu->log();
  ASSERT_EQ(log.size(), logged + 7);
  EXPECT_EQ(log[logged], "join " + std::to_string(own_slot(c)));
  for (size_t i = logged + 1; i < log.size(); ++i) EXPECT_EQ(log[i].rfind("subscribe ", 0), 0u) << log[i];
  EXPECT_EQ(cw.sfu->subscriptions(room, own_slot(c)), all_kinds({own_slot(a), own_slot(b)}));

  // A and B hear C's Join, subscribe to its slot and answer with their own.
  for (GroupMember* m : {&a, &b}) cw.w.mailbox_pass(*m);
  cw.w.mailbox_pass(c);
  EXPECT_TRUE(settles(*cw.sfu, room, own_slot(a), all_kinds({own_slot(b), own_slot(c)})));
  keys_agree({&a, &b, &c});

  // A commit adding D moves the call to the group's next epoch; the three
  // still agree.
  const std::optional<calls::SframeKey> before = receive_key(a, b);
  ASSERT_TRUE(add_to_group(*a.engine, room, {d.identity}).has_value());
  catch_up(b);
  catch_up(c);
  ASSERT_TRUE(before && receive_key(a, b));
  EXPECT_FALSE(*receive_key(a, b) == *before) << "the epoch moved on";
  keys_agree({&a, &b, &c});

  // A removes C: A and B drop C's slot and unsubscribe from it at their
  // next pass.
  const uint64_t c_slot = own_slot(c);
  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  cw.w.mailbox_pass(a);
  cw.w.mailbox_pass(b);
  EXPECT_TRUE(settles(*cw.sfu, room, own_slot(a), all_kinds({own_slot(b)})));
  EXPECT_TRUE(settles(*cw.sfu, room, own_slot(b), all_kinds({own_slot(a)})));
  EXPECT_FALSE(receive_key(a, c).has_value());
  keys_agree({&a, &b});
  EXPECT_NE(c_slot, 0u);
}

}  // namespace
}  // namespace orv::engine
