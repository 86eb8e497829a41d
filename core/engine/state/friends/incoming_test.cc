// The incoming friend-message rule as one table, and what
// receive_friend_payload records around it.
#include "core/engine/state/friends/incoming.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

namespace payload = envelope::payload;
using testing::EngineWorld;

// The top of the clock range. An entry updated at kMax with a message sent at kMax - 10 makes
// with_allowance hold at UINT64_MAX, so the message still counts; a plain sum would wrap to
// 299,989 and the acceptance would be ignored.
constexpr uint64_t kMax = UINT64_MAX;

// Fills a whole key with one byte, so that a token can be recognised from its first byte alone,
// which is the one render prints.
Key32 key_of(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

const Key32 kSender = key_of(0x5e);

// Builds an entry holding the tokens its state implies: no send_token while outgoing, no
// receive_token while incoming, both between friends. The name and the x25519 key differ from what
// a request produces, so a rendered result tells whether the old entry was carried on or a fresh
// one was built: "looked_up" with " x" against "claimed" with " -".
std::optional<FriendEntry> stored(FriendState state, uint64_t updated_ms) {
  FriendEntry e;
  e.identity = kSender;
  e.x25519_key = key_of(0x11);
  e.username = "looked_up";
  e.state = state;
  if (state != FriendState::kOutgoing) e.send_token = key_of(0x22);
  if (state != FriendState::kIncoming) e.receive_token = key_of(0x33);
  e.updated_ms = updated_ms;
  return e;
}

// replayed is the stored entry as the request being received made it:
// the same token, so the request is a replay, not a new one.
std::optional<FriendEntry> replayed(std::optional<FriendEntry> e) {
  // The byte must stay the one kRequest carries. At equal times an incoming entry is replaced when
  // the tokens differ, so any other value would turn the replay into a second request.
  e->send_token = key_of(0x44);
  return e;
}

// holding is the entry holding the token whose bytes are all b.
std::optional<FriendEntry> holding(std::optional<FriendEntry> e, uint8_t b) {
  // Replaces the 0x22 token that stored gives a friend. With b = 0x55 the entry already holds what
  // kAccept carries, the case in which even a newer acceptance must change nothing.
  e->send_token = key_of(b);
  return e;
}

// render shows the change and the event as one readable line.
std::string render(const FriendChange& c) {
  // Rows compare whole strings, so a field that changes unexpectedly fails the row even if its
  // name doesn't mention it. The entry's identity and the sender inside the event are not printed,
  // hence not checked here.
  std::string out;
  switch (c.kind) {
    case FriendChange::Kind::kKeep:
      out = "Keep";
      break;
    case FriendChange::Kind::kDelete:
      out = "Delete";
      break;
    case FriendChange::Kind::kSave: {
      const FriendEntry& e = *c.entry;
      // The state is printed as its number: 1 is kIncoming and 2 is kFriends in the expected
      // strings. The three optional fields follow in fixed order, x25519 key, send token, receive
      // token, each as " -" when absent; token bytes come out in decimal, so 0x44 reads s68, 0x55
      // reads s85 and 0x33 reads r51.
      out = "Save " + std::to_string(static_cast<int>(e.state)) + " " + e.username + " t" +
            std::to_string(e.updated_ms) + (e.x25519_key ? " x" : " -") +
            (e.send_token ? " s" + std::to_string((*e.send_token)[0]) : " -") +
            (e.receive_token ? " r" + std::to_string((*e.receive_token)[0]) : " -");
      break;
    }
  }
  // An event adds one suffix at most, because it holds a single alternative. A save with no suffix
  // is therefore a claim of its own: the token moved and nothing is announced.
  if (c.event) {
    if (const auto* r = std::get_if<event::FriendRequest>(&*c.event))
      out += " +FriendRequest " + r->username;
    if (std::holds_alternative<event::FriendAccepted>(*c.event)) out += " +FriendAccepted";
    if (std::holds_alternative<event::FriendRemoved>(*c.event)) out += " +FriendRemoved";
  }
  return out;
}

// The three payloads carry different tokens, 0x44 and 0x55 and none, and neither matches a token
// that stored hands out. A send token in a result thus shows which message it came from.
const envelope::EnvelopePayload kRequest = payload::FriendRequest{"claimed", key_of(0x44)};
const envelope::EnvelopePayload kAccept = payload::FriendAccept{key_of(0x55)};
const envelope::EnvelopePayload kRemove = payload::FriendRemove{};

// Runs next_friend_entry alone, with no store or relay, so closed and removed are given by hand.
// Rows are grouped by the stored state: no entry, outgoing, incoming, friends. Around each time
// limit there are rows on both sides, since the comparisons differ between states in whether equal
// times count.
TEST(NextFriendEntry, EveryCell) {
  // Large enough that T - 300'001 stays positive; a smaller T could wrap below zero and turn the
  // "too old" rows into messages from the far future.
  constexpr uint64_t T = 1'000'000;
  struct Case {
    const char* why;
    std::optional<FriendEntry> entry;
    uint64_t sent_ms;
    envelope::EnvelopePayload payload;
    std::string want;
    // closed: the sender's time in "friends-closed", if any.
    std::optional<uint64_t> closed = std::nullopt;
    // removed: the sender's removal mark, if any.
    std::optional<uint64_t> removed = std::nullopt;
  };
  const std::optional<FriendEntry> none;
  // The outgoing entry receives under key_of(0x33): an acceptance bound to
  // that request, and one bound to an earlier request.
  Key32 answering = key_of(0x55);
  // Only the first 16 bytes are overwritten; the rest stay 0x55. The key must be the receive_token
  // that stored gives an outgoing entry, or the token would answer nothing.
  bind_acceptance_token(answering, key_of(0x33));
  Key32 answering_another = key_of(0x55);
  // Bound just as properly, but to a request under 0x77. Against the stored 0x33 it fails
  // acceptance_answers and falls back to the time rules, like an unbound token.
  bind_acceptance_token(answering_another, key_of(0x77));
  const envelope::EnvelopePayload bound = payload::FriendAccept{answering};
  const envelope::EnvelopePayload bound_elsewhere = payload::FriendAccept{answering_another};
  // The first byte of a bound token is derived, not 0x55, so the expected text has to be computed
  // instead of written out.
  const std::string bound_s = " s" + std::to_string(answering[0]);
  // Reading the first row: a request at time 7 with no entry gives state 1, the claimed name, t7,
  // no x25519 key, send token 0x44 as s68, no receive token, and a FriendRequest event. The
  // trailing values of a row are closed, then removed, so a row that sets only the removal mark
  // passes std::nullopt first.
  const Case cases[] = {
      {"request from a stranger", none, 7, kRequest,
       "Save 1 claimed t7 - s68 - +FriendRequest claimed"},
      {"acceptance without entry", none, 7, kAccept, "Keep"},
      {"removal without entry", none, 7, kRemove, "Keep"},
      {"request answered already", none, T, kRequest, "Keep", T},
      {"request older than the one answered", none, T - 1, kRequest, "Keep", T},
      {"request newer than the one answered", none, T + 1, kRequest,
       "Save 1 claimed t1000001 - s68 - +FriendRequest claimed", T},
      {"acceptance without entry, an answered request kept", none, T + 1, kAccept, "Keep", T},

      {"acceptance of own request", stored(FriendState::kOutgoing, T), T, kAccept,
       "Save 2 looked_up t1000000 x s85 r51 +FriendAccepted"},
      {"acceptance 300,000 ms behind is taken", stored(FriendState::kOutgoing, T), T - 300'000,
       kAccept, "Save 2 looked_up t700000 x s85 r51 +FriendAccepted"},
      {"acceptance 300,001 ms behind is ignored", stored(FriendState::kOutgoing, T), T - 300'001,
       kAccept, "Keep"},
      {"crossing request keeps this side's name", stored(FriendState::kOutgoing, T), T + 5,
       kRequest, "Save 2 looked_up t1000005 x s68 r51 +FriendAccepted"},
      {"crossing request too old", stored(FriendState::kOutgoing, T), T - 300'001, kRequest,
       "Keep"},
      {"removal of own request", stored(FriendState::kOutgoing, T), T - 300'000, kRemove,
       "Delete +FriendRemoved"},
      {"old removal of own request", stored(FriendState::kOutgoing, T), T - 300'001, kRemove,
       "Keep"},
      {"sent_ms near the top does not wrap", stored(FriendState::kOutgoing, kMax), kMax - 10,
       kAccept, "Save 2 looked_up t18446744073709551605 x s85 r51 +FriendAccepted"},
      // An acceptance bound to the request answers it whatever the clocks
      // say; one bound to nothing (an older build's) or to another request
      // answers it only when it is newer than the last removal.
      {"an acceptance of this request from a clock far behind", stored(FriendState::kOutgoing, T), 5, bound,
       "Save 2 looked_up t5 x" + bound_s + " r51 +FriendAccepted", std::nullopt, T - 1},
      {"an acceptance of another request from before the removal", stored(FriendState::kOutgoing, T), T - 60'000,
       bound_elsewhere, "Keep", std::nullopt, T - 30'000},
      {"an acceptance bound to nothing at the removal mark", stored(FriendState::kOutgoing, T), T - 30'000, kAccept,
       "Keep", std::nullopt, T - 30'000},
      {"an acceptance bound to nothing after the removal mark", stored(FriendState::kOutgoing, T), T - 29'999,
       kAccept, "Save 2 looked_up t970001 x s85 r51 +FriendAccepted", std::nullopt, T - 30'000},
      {"a crossing request from before the removal", stored(FriendState::kOutgoing, T), T - 60'000, kRequest,
       "Keep", std::nullopt, T - 30'000},
      {"a removal of this request after an earlier removal", stored(FriendState::kOutgoing, T), T - 60'000, kRemove,
       "Delete +FriendRemoved", std::nullopt, T - 30'000},

      {"newer request replaces the waiting one", stored(FriendState::kIncoming, T), T + 1, kRequest,
       "Save 1 claimed t1000001 - s68 - +FriendRequest claimed"},
      {"the same request again", replayed(stored(FriendState::kIncoming, T)), T, kRequest, "Keep"},
      {"a second request within the same millisecond", stored(FriendState::kIncoming, T), T, kRequest,
       "Save 1 claimed t1000000 - s68 - +FriendRequest claimed"},
      {"older request", stored(FriendState::kIncoming, T), T - 1, kRequest, "Keep"},
      {"acceptance while waiting", stored(FriendState::kIncoming, T), T + 1, kAccept, "Keep"},
      {"withdrawal at the same time", stored(FriendState::kIncoming, T), T, kRemove,
       "Delete +FriendRemoved"},
      {"older withdrawal", stored(FriendState::kIncoming, T), T - 1, kRemove, "Keep"},

      {"friend starts over", stored(FriendState::kFriends, T), T + 1, kRequest,
       "Save 1 claimed t1000001 - s68 - +FriendRequest claimed"},
      {"friend's request at the same time", stored(FriendState::kFriends, T), T, kRequest, "Keep"},
      // An acceptance sent again, or made anew after the first was taken
      // back, moves the token a friend delivers under; nothing to show.
      {"a newer acceptance between friends moves the token", stored(FriendState::kFriends, T), T + 1, kAccept,
       "Save 2 looked_up t1000001 x s85 r51"},
      {"an acceptance carrying the token held", holding(stored(FriendState::kFriends, T), 0x55), T + 1, kAccept,
       "Keep"},
      {"an acceptance at the friendship's time", stored(FriendState::kFriends, T), T, kAccept, "Keep"},
      {"an older acceptance between friends", stored(FriendState::kFriends, T), T - 1, kAccept, "Keep"},
      {"unfriending at the same time", stored(FriendState::kFriends, T), T, kRemove,
       "Delete +FriendRemoved"},
      {"older unfriending", stored(FriendState::kFriends, T), T - 1, kRemove, "Keep"},
      {"no allowance between friends", stored(FriendState::kFriends, T), T - 300'000, kRemove,
       "Keep"},

      {"not a friend payload", stored(FriendState::kFriends, T), T + 1, payload::DirectOp{},
       "Keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(next_friend_entry(c.entry, kSender, c.sent_ms, c.payload, c.closed, c.removed)), c.want);
  }
}

// An unlocked engine with an empty FriendPass, as at the start of a mailbox pass. The pass is kept
// between calls of receive, so events and the flag add up within one world.
struct PassWorld : EngineWorld {
  PassWorld() { session = unlock(); }
  storage::Store& store() { return *session->identity().store; }
  // Hands over an already opened envelope from kSender to this identity, skipping the mailbox and
  // the decryption. The stop token is left at its default, so nothing cancels the call.
  EngineResult<void> receive(uint64_t sent_ms, envelope::EnvelopePayload p) {
    envelope::EnvelopeBody body;
    body.sender = kSender;
    body.recipient = session->identity().keys.identity_key();
    body.sent_ms = sent_ms;
    body.payload = std::move(p);
    return receive_friend_payload(*engine, *session, pass, std::move(body));
  }
  UnlockedSession* session = nullptr;
  FriendPass pass;
};

// The flag follows the receive_token, the one this side is reached under, and not the send_token.
// An acceptance fills or moves only the send token and leaves the flag alone, while removing a
// friend takes the receive token away and sets it.
TEST(ReceiveFriendPayload, TokensChangedOnlyOnARealChange) {
  struct Case {
    const char* why;
    std::optional<FriendEntry> entry;
    envelope::EnvelopePayload payload;
    bool tokens_changed;
    size_t events;
  };
  const Case cases[] = {
      {"acceptance keeps the receive token", stored(FriendState::kOutgoing, 10), kAccept, false, 1},
      {"friend starting over drops it", stored(FriendState::kFriends, 10), kRequest, true, 1},
      {"removing a friend drops it", stored(FriendState::kFriends, 10), kRemove, true, 1},
      {"withdrawal of a request held none", stored(FriendState::kIncoming, 10), kRemove, false, 1},
      {"an acceptance between friends moves no receive token", stored(FriendState::kFriends, 10), kAccept, false, 0},
      {"a payload of another area", stored(FriendState::kFriends, 10), payload::JoinRequest{},
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A new world for each row; a shared one would carry the entry, the events and the flag over
    // into the next.
    PassWorld w;
    ASSERT_TRUE(put_friend(w.store(), *c.entry).has_value());
    // The relay would be asked before a request lets anyone in; the fake
    // relay knows no one, so only the other cases run here.
    if (std::holds_alternative<payload::FriendRequest>(c.payload)) {
      EXPECT_FALSE(w.receive(20, c.payload).has_value())
          << "the fake relay cannot check the name";
      // claim_holds runs before save_friend, so a relay error must leave the friendship exactly as
      // it was put.
      EXPECT_EQ(*load_friend(w.store(), kSender), c.entry);
      continue;
    }
    // Sent at 20 against entries updated at 10, so each message is newer than the entry and none
    // is dropped for its age.
    ASSERT_TRUE(w.receive(20, c.payload).has_value());
    EXPECT_EQ(w.pass.tokens_changed, c.tokens_changed);
    EXPECT_EQ(w.pass.events.size(), c.events);
  }
}

// The payload's tag ends receive_friend_payload before it touches the store, so the call succeeds
// and the sender still has no entry.
TEST(ReceiveFriendPayload, TrustPayloadsAreLeftToTheTrustArea) {
  PassWorld w;
  ASSERT_TRUE(w.receive(5, payload::Trust{key_of(1), records::trust_message::Request{}}).has_value());
  EXPECT_TRUE(w.pass.events.empty());
  EXPECT_FALSE(w.pass.tokens_changed);
  EXPECT_EQ(*load_friend(w.store(), kSender), std::nullopt);
}

// Fails the call at two depths, first while loading the entry and then while deleting it. Both
// must return the error with the pass untouched, because the flag and the events are written only
// after the store calls succeed.
TEST(ReceiveFriendPayload, AStoreFailureLeavesThePassAsItWas) {
  PassWorld w;
  // An empty value is no valid entry, so load_friend fails before any rule is applied.
  ASSERT_TRUE(w.store().kv_put(kFriendsNamespace, kSender, Bytes{}).has_value());
  EXPECT_EQ(w.receive(20, kRemove).error(), EngineError::store_damaged());
  EXPECT_TRUE(w.pass.events.empty());
  EXPECT_FALSE(w.pass.tokens_changed);
  // A save that cannot withdraw the old token stores nothing either.
  ASSERT_TRUE(put_friend(w.store(), *stored(FriendState::kFriends, 10)).has_value());
  // The entry is readable again, but the withdrawn-token list no longer decodes. The removal
  // passes the rule and fails inside delete_friend.
  ASSERT_TRUE(
      w.store().kv_put(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey), Bytes{7}).has_value());
  EXPECT_EQ(w.receive(20, kRemove).error(), EngineError::store_damaged());
  EXPECT_TRUE(w.pass.events.empty());
  EXPECT_FALSE(w.pass.tokens_changed);
  // The friend must still be held: when the item comes back, the removal needs the entry to act
  // on.
  EXPECT_TRUE(load_friend(w.store(), kSender)->has_value());
}

}  // namespace
}  // namespace orv::engine
