// Friend steps this device keeps until the relay has taken them: a request,
// an acceptance and a removal notice.
//
// Each hands the other person something they act on: a request or an
// acceptance hands over a mailbox token, a removal notice ends the
// friendship on their side. Once a delivery may have reached the relay, the
// other side may hold it, so this side must stand by the step: taking a
// request or an acceptance back here alone would leave the other side
// delivering under a token nobody accepts (or accepting a request this side
// forgot), and a removal notice lost for good would leave this identity
// their friend for good. So each command writes its step first (this row,
// then the entry), then publishes the token and sends; the row goes once
// the relay takes the step. An answer that leaves open whether the relay
// holds it (none, a cut connection, a reply that does not read, the relay
// failing or asking to wait) keeps the row, and later mailbox passes send
// the same step again, with the same token and the same sent time, with
// growing waits between tries, until the relay answers. The other side
// takes a repeat as nothing new: it carries the token it holds, at a time
// it has seen. A refusal for good undoes a request or an acceptance only
// when no earlier try may have reached the relay; otherwise the step
// stands as it is. A removal is never undone: the entry is gone here.
//
//   kv "friend-steps-kept"[friend identity [32]] = KeptFriendStep (versioned)
//
// One row per friend: the newest command's step replaces an earlier one
// (asking again, accepting, removing). A row the friend's entry no longer
// matches was overtaken and is dropped without a try: an acceptance needs
// the entry Friends holding the row's token, a request the entry
// OutgoingPending holding it, and a removal no entry at all (a newer
// request, from either side, supersedes the notice).
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/events.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/records/devices.h"
#include "core/records/versioned.h"

namespace orv::engine {

inline constexpr std::string_view kKeptFriendStepsNs = "friend-steps-kept";

namespace kept_step {

// Accept (index 0): token [32], the mailbox token the acceptance hands
// over; the Friends entry holds its bearer derivation.
struct Accept {
  records::Key32 token{};
  ORV_FIELDS(token);
  ORV_CODEC(Accept);
};
// Request (index 1): token [32], the mailbox token the request hands over;
// the OutgoingPending entry holds its bearer derivation.
struct Request {
  records::Key32 token{};
  ORV_FIELDS(token);
  ORV_CODEC(Request);
};
// Remove (index 2): removed (FriendEntry, friend_store.h's stored layout),
// the entry as it stood when it was removed: what reaches the friend.
struct Remove {
  records::FriendEntry removed;
  ORV_FIELDS(removed);
  ORV_CODEC(Remove);
};

}  // namespace kept_step

using KeptStepWhat = std::variant<kept_step::Accept, kept_step::Request, kept_step::Remove>;

// KeptFriendStep, the value of kv "friend-steps-kept"[identity]
// (versioned):
//   what variant (Accept | Request | Remove) | kept_at_ms u64 | tries u32
//   | next_try_ms u64 | maybe_sent bool
//   kept_at_ms: when the command kept the step; every try is sealed with
//     it as its sent time, so that a repeat is no newer than the step.
//   tries: the tries the relay answered that ended open (rows kept before
//     unreached tries stopped counting may count some of those too).
//   next_try_ms: the passes leave the row alone before this time.
//   maybe_sent: a send was started, so the other side may hold the step;
//     set before the first delivery leaves, never cleared.
// The tokens are wiped when the value is dropped.
struct KeptFriendStep {
  KeptStepWhat what;
  uint64_t kept_at_ms = 0;
  uint32_t tries = 0;
  uint64_t next_try_ms = 0;
  bool maybe_sent = false;
  ORV_FIELDS(what, kept_at_ms, tries, next_try_ms, maybe_sent);

  KeptFriendStep() = default;
  KeptFriendStep(const KeptFriendStep&) = default;
  KeptFriendStep(KeptFriendStep&&) = default;
  KeptFriendStep& operator=(const KeptFriendStep&) = default;
  KeptFriendStep& operator=(KeptFriendStep&&) = default;
  ~KeptFriendStep();
  ORV_RECORD(KeptFriendStep);
};

// new_kept_step is a row for `what` kept at now_ms, due at once.
KeptFriendStep new_kept_step(KeptStepWhat what, uint64_t now_ms);

// kKeptStepFirstWaitMs is the wait after the first try that ended open;
// each further one doubles it, up to kKeptStepLongestWaitMs.
inline constexpr uint64_t kKeptStepFirstWaitMs = 5'000;
inline constexpr uint64_t kKeptStepLongestWaitMs = 15 * 60'000;
// kKeptStepGiveUpMs, kKeptStepFewestTries: a row is given up after a try
// the relay answered without taking it, once the row is older than
// kKeptStepGiveUpMs and at least kKeptStepFewestTries such tries ended
// open; a request or an acceptance stands as it is when a try may have
// arrived, else it is undone. Tries that never reached the relay count for
// nothing, so a device that was closed or offline for longer than the
// bound still sends the step.
inline constexpr uint64_t kKeptStepGiveUpMs = 7 * 86'400'000ull;
inline constexpr uint32_t kKeptStepFewestTries = 3;

// kept_step_wait is the wait after the `tries`-th try that ended open
// (tries >= 1).
uint64_t kept_step_wait(uint32_t tries);

// step_refused_for_good: after a delivery that ended with `error`, the
// relay does not hold the step and will not take it: a refusal of the
// relay but Internal and RateLimited, or the engine's refusal to seal or
// address it (InvalidInput, Crypto, NoDeviceToReach, NotPermitted). Every
// other error leaves it to be sent again.
bool step_refused_for_good(const records::EngineError& error);

// StepTry: how one try of a kept step ended. kUnsent: nothing left this
// device (the publication or the requester's lookup failed, or the row
// could not be marked as sent); kTaken: the relay took it; kOpen: the
// relay may hold it; kRefused: refused for good. `error` is the failure,
// none for kTaken.
struct StepTry {
  enum class Kind : uint8_t { kUnsent, kTaken, kOpen, kRefused };
  Kind kind = Kind::kUnsent;
  std::optional<records::EngineError> error;
};

// load_friend_step reads the row of identity: none when there is none or
// it does not read (a row that does not read names nothing to send);
// Storage for a failed read.
EngineResult<std::optional<KeptFriendStep>> load_friend_step(storage::Store& store, const records::Key32& identity);

// keep_friend_step writes the row of identity, replacing any. Storage when
// it cannot.
EngineResult<void> keep_friend_step(storage::Store& store, const records::Key32& identity,
                                    const KeptFriendStep& row);

// forget_friend_step drops the row of identity; a failed delete is
// dropped, as the next pass drops a row whose entry no longer matches.
void forget_friend_step(storage::Store& store, const records::Key32& identity);

// restore_friend_step puts back the row a command replaced (none: drops
// the row), for a command that undoes its own step.
void restore_friend_step(storage::Store& store, const records::Key32& identity,
                         const std::optional<KeptFriendStep>& earlier);

// try_friend_step makes one try of identity's row. A request or an
// acceptance first publishes the token list (so the relay accepts the
// token when the other side first presents it); a decline looks the
// requester up for the key to seal to. Then it marks the row as maybe sent
// (writing it) and delivers the step, sealed at the row's kept_at_ms: an
// acceptance to `entry` under its send_token, a request through the
// request door to `entry`'s X25519 key, a removal as the removed entry
// allows (under the token it held, else through the request door). `entry`
// is the friend's entry; a removal needs none.
StepTry try_friend_step(Engine& engine, UnlockedSession& session, const records::Key32& identity,
                        const std::optional<FriendEntry>& entry, KeptFriendStep& row, std::stop_token stop = {});

// note_open_try counts one more try that ended open at now_ms and writes
// the row (a failed write leaves it due at once).
void note_open_try(storage::Store& store, const records::Key32& identity, KeptFriendStep& row, uint64_t now_ms);

// note_unreached_try writes the row due again after the wait its count
// of tries asks, without counting the try: nothing reached the relay.
void note_unreached_try(storage::Store& store, const records::Key32& identity, KeptFriendStep& row, uint64_t now_ms);

// kept_step_given_up: whether a row whose latest try the relay answered
// without taking it is given up now (kKeptStepGiveUpMs).
bool kept_step_given_up(const KeptFriendStep& row, uint64_t now_ms);

// finish_kept_friend_steps sends every due kept step again and records how
// each try ended: taken, the row goes (and the other own devices are told
// of the entry, in case the command ended before it told them); open, it
// waits longer; refused for good, the row goes and a request or an
// acceptance is undone unless an earlier try may have reached the relay
// (an acceptance puts the request back, with a FriendRequest event; a
// request leaves no entry, with a FriendRemoved event). A row too old is
// given up the same way, but only after tries the relay answered
// (kKeptStepFewestTries). Every step given up is told with a StepGivenUp
// event, undone or not, but a removal refused for good: the friend's
// mailbox no longer takes this side's token, so they ended it already. The first try that does not reach the relay ends
// the pass's work on the steps. Never fails: what is left waits for a later pass. Runs under
// its caller's hold of the session lock (the mailbox pass's dispatcher).
void finish_kept_friend_steps(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                              std::stop_token stop = {});

}  // namespace orv::engine
