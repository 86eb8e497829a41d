// Incoming friend messages: what a friend payload found in the mailbox
// does to the friend list.
//
// Messages are ordered by the sender's clock. A removal leaves the friend's
// removal mark (friend_store.h), also when no entry is held: an older copy
// of the entry from another own device must not bring the friend back. An entry this identity's own
// request made holds this device's clock, so against it (OutgoingPending)
// a message may be up to kFriendClockAllowanceMs older and still count;
// every other entry holds the other side's clock and is compared exactly.
//
// receive_friend_payload runs inside the mailbox pass, under the engine's
// session lock, one item at a time in mailbox order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/events.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/messaging/envelope/envelope.h"

namespace orv::engine {

inline constexpr uint64_t kFriendClockAllowanceMs = 300'000;

// FriendChange: what next_friend_entry makes of the stored entry.
struct FriendChange {
  enum class Kind : uint8_t { kKeep, kSave, kDelete };
  Kind kind = Kind::kKeep;
  // entry: what kSave stores.
  std::optional<FriendEntry> entry;
  // event: at most one, never with kKeep.
  std::optional<EngineEvent> event;
};

// An acceptance answers one request: the first kAnswerBytes of the token it
// hands over are derived from the token under which the requester receives
// (the bearer form of the request's token, which the requester's entry
// keeps as its receive_token); the rest are random. The envelope is signed
// by the accepting device, so a relay serving an old acceptance again
// cannot make it answer a later request. The token keeps its 32 bytes and
// its meaning, so an older build takes a bound acceptance as any other; an
// acceptance from an older build answers no request by this test and is
// judged by the older, time-based rule (next_friend_entry).
inline constexpr size_t kAnswerBytes = 16;

// bind_acceptance_token writes into token the part that answers the request
// received under request_bearer.
void bind_acceptance_token(std::span<uint8_t, 32> token, const records::Key32& request_bearer);

// acceptance_answers: whether the token answers the request received under
// request_bearer.
bool acceptance_answers(const records::Key32& token, const records::Key32& request_bearer);

// next_friend_entry is the whole rule for payloads of tags 0 to 2 (any
// other payload is kKeep): from the sender's stored entry (or none), the
// sender, the envelope's sent_ms, the payload, the sender's time in
// "friends-closed" (friend_store.h), if any, and the sender's removal mark
// (friend_store.h), if any. With no entry, a request not newer than the
// closed time was declined or ended already and is kKeep. An outgoing
// request is answered by an acceptance bound to it (acceptance_answers)
// whatever its time; an acceptance bound to nothing, an older build's, or
// a crossing request answers it when it is not older than the request (by
// the clock allowance) and newer than the removal mark, since anything
// from before the last removal answered an earlier request. Reads no
// clock, store or network; cannot fail.
FriendChange next_friend_entry(const std::optional<FriendEntry>& stored,
                               const records::Key32& sender, uint64_t sent_ms,
                               const envelope::EnvelopePayload& payload,
                               std::optional<uint64_t> closed_ms = std::nullopt,
                               std::optional<uint64_t> removed_ms = std::nullopt);

// FriendPass: the part of a running mailbox pass that friend payloads
// touch. The pass clears it when it starts; afterwards it emits `events` in
// order and publishes the token list once when tokens_changed is set.
struct FriendPass {
  std::vector<EngineEvent> events;
  bool tokens_changed = false;
};

// receive_friend_payload applies one opened envelope. Tags 3 to 6 are
// another area's (a trust payload is the Trusted Friend area's) and succeed
// untouched. Tags 0 to 2 load the sender's entry, apply next_friend_entry
// and record the event; a request that would let a stranger in is first checked against the relay's record of the
// username it claims, and one that does not name the sender is dropped
// (success, nothing stored, no event). Failure (Storage for the store, the
// relay error when the relay could not answer the check) leaves the pass as
// it was: the item is not acknowledged and comes back.
EngineResult<void> receive_friend_payload(Engine& engine, UnlockedSession& session,
                                          FriendPass& pass, envelope::EnvelopeBody body,
                                          std::stop_token stop = {});

}  // namespace orv::engine
