// Acceptances this device keeps until the relay has taken them.
//
// An acceptance hands the requester a mailbox token. Once its delivery may
// have reached the relay, the requester may hold that token and count this
// identity as a friend, so the token must stay published and the
// friendship must stand on this side: taking it back here alone would
// leave the requester delivering under a token nobody accepts, for good.
// So accepting writes the acceptance first (this row, then the Friends
// entry), then publishes the token and sends; the row goes once the relay
// takes the acceptance. An answer that leaves open whether the relay holds
// it (none, a cut connection, a reply that does not read, the relay
// failing or asking to wait) keeps the row, and later mailbox passes send
// the same acceptance again, with the same token, with growing waits
// between tries, until the relay answers. The requester takes a repeat
// that carries the token it holds as nothing new. A refusal for good puts
// the request back only when no earlier try may have reached the relay;
// otherwise the friendship stands as it is.
//
//   kv "friend-accepts-kept"[friend identity [32]] = KeptAcceptance (versioned)
//
// A row whose friend is no longer a friend holding the row's token here
// (removed, asking anew, changed by another own device) is dropped: the
// acceptance it kept was overtaken.
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/engine.h"
#include "core/engine/events.h"
#include "core/engine/friends/friend_store.h"
#include "core/records/versioned.h"

namespace orv::engine {

inline constexpr std::string_view kKeptAcceptancesNs = "friend-accepts-kept";

// KeptAcceptance, the value of kv "friend-accepts-kept"[identity]
// (versioned):
//   token [32] | kept_at_ms u64 | tries u32 | next_try_ms u64 | maybe_sent bool
//   token: the mailbox token handed over, sent again as it is; the entry
//     holds its bearer derivation.
//   tries: the tries that ended open.
//   next_try_ms: the passes leave the row alone before this time.
//   maybe_sent: a send was started, so the requester may hold the token;
//     set before the first delivery leaves, never cleared.
// The token is wiped when the value is dropped.
struct KeptAcceptance {
  records::Key32 token{};
  uint64_t kept_at_ms = 0;
  uint32_t tries = 0;
  uint64_t next_try_ms = 0;
  bool maybe_sent = false;

  KeptAcceptance() = default;
  KeptAcceptance(const KeptAcceptance&) = default;
  KeptAcceptance(KeptAcceptance&&) = default;
  KeptAcceptance& operator=(const KeptAcceptance&) = default;
  KeptAcceptance& operator=(KeptAcceptance&&) = default;
  ~KeptAcceptance();
  ORV_RECORD(KeptAcceptance);
};

// kKeptAcceptanceFirstWaitMs is the wait after the first try that ended
// open; each further one doubles it, up to kKeptAcceptanceLongestWaitMs.
inline constexpr uint64_t kKeptAcceptanceFirstWaitMs = 5'000;
inline constexpr uint64_t kKeptAcceptanceLongestWaitMs = 15 * 60'000;
// kKeptAcceptanceGiveUpMs: a row still open this long after it was kept
// is given up, as the own-copy queue gives up its rows; the friendship
// stands as it is when a try may have arrived, else the request is back.
inline constexpr uint64_t kKeptAcceptanceGiveUpMs = 7 * 86'400'000ull;

// kept_acceptance_wait is the wait after the `tries`-th try that ended open
// (tries >= 1).
uint64_t kept_acceptance_wait(uint32_t tries);

// acceptance_refused_for_good: after a delivery that ended with `error`,
// the relay does not hold the acceptance and will not take it: a refusal
// of the relay but Internal and RateLimited, or the engine's refusal to
// seal or address it (InvalidInput, Crypto, NoDeviceToReach, NotPermitted).
// Every other error leaves it to be sent again.
bool acceptance_refused_for_good(const records::EngineError& error);

// AcceptanceTry: how one try of a kept acceptance ended. kUnsent: nothing
// left this device (the publication failed, or the row could not be marked
// as sent); kTaken: the relay took it; kOpen: the relay may hold it;
// kRefused: refused for good. `error` is the failure, none for kTaken.
struct AcceptanceTry {
  enum class Kind : uint8_t { kUnsent, kTaken, kOpen, kRefused };
  Kind kind = Kind::kUnsent;
  std::optional<records::EngineError> error;
};

// keep_acceptance writes the row of identity. Storage when it cannot.
EngineResult<void> keep_acceptance(storage::Store& store, const records::Key32& identity,
                                   const KeptAcceptance& row);

// forget_acceptance drops the row of identity; a failed delete is dropped,
// as the next pass drops a row whose entry no longer matches.
void forget_acceptance(storage::Store& store, const records::Key32& identity);

// try_acceptance publishes the token list (so the relay accepts the
// token when the requester first presents it), marks the row as maybe sent
// (writing it) and delivers FriendAccept with the row's token to `entry`.
AcceptanceTry try_acceptance(Engine& engine, UnlockedSession& session, const FriendEntry& entry,
                             KeptAcceptance& row, std::stop_token stop = {});

// note_open_try counts one more try that ended open at now_ms and writes the
// row (a failed write leaves it due at once).
void note_open_try(storage::Store& store, const records::Key32& identity, KeptAcceptance& row, uint64_t now_ms);

// finish_kept_acceptances sends every due kept acceptance again and
// records how each try ended: taken, the row goes; open, it waits longer;
// refused for good, the row goes and the request is put back unless an
// earlier try may have reached the relay (a FriendRequest event for the
// page, and the other own devices are told). A row too old is given up
// the same way. The first try that does not reach the relay ends the step.
// Never fails: what is left waits for a later pass. Runs under its
// caller's hold of the session lock (the mailbox pass's dispatcher).
void finish_kept_acceptances(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                             std::stop_token stop = {});

}  // namespace orv::engine
