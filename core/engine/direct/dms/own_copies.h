// The own-copy queue: direct operations this device delivered to a friend
// whose copy for the identity's other devices could not be delivered into
// the identity's own mailbox (the own device list or a key claim failed,
// the post was refused or never arrived). Each mailbox pass sends the
// queue's copies again, once its wait is over, until they are delivered,
// nobody is left to take them, or the relay has refused them long enough
// (kOwnCopyKeepMs, kOwnCopyFewestTries); the friend is never
// sent the operation again. The other devices take a copy they already
// hold as a replay, so a copy delivered twice shows once.
//
// The queue backs off as a whole, as adding an own device to a group does
// (one minute after the first failure, doubling up to an hour): the copies
// all travel the same way to the same devices, so one failed copy stands
// for the rest and a broken route costs one attempt per wait, not one per
// queued copy.
//
//   kv "dm-own-copies"[op id [28]] = OwnCopy (versioned)
//   kv "dm-own-copies-wait"["queue"] = OwnDeviceRetry (versioned), present
//     only while the queue is waiting after a failure
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included. Rows are written and deleted at once, each by
// itself.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/events.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/records/room_op.h"
#include "core/records/versioned.h"
#include "core/storage/store.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kOwnCopiesNs = "dm-own-copies";
inline constexpr std::string_view kOwnCopiesWaitNs = "dm-own-copies-wait";
inline constexpr std::string_view kOwnCopiesWaitKey = "queue";

// kOwnCopyKeepMs, kOwnCopyFewestTries: a queued copy is given up after a
// failure the relay answered, once it is older than kOwnCopyKeepMs and the
// queue has failed at least kOwnCopyFewestTries times in a row, long enough
// to outlast a relay outage or another device that has not published its
// keys yet. Failures that never reached the relay count for nothing, so a
// device closed or offline for longer still sends its copies.
inline constexpr uint64_t kOwnCopyKeepMs = 7 * 86'400'000ull;
inline constexpr uint32_t kOwnCopyFewestTries = 3;

// OwnCopy, the value of kv "dm-own-copies"[op id] (versioned):
//   queued_at_ms u64 | op bytes
// op is the encoded room operation as it was delivered to the friend, the
// plaintext each own device's copy is sealed from.
struct OwnCopy {
  uint64_t queued_at_ms = 0;
  Bytes op;
  ORV_FIELDS(queued_at_ms, op);
  ORV_RECORD(OwnCopy);
};

// queue_own_copy keeps the encoded operation `op` (stamped `stamp`) for
// another try, and starts the queue's wait when it was not waiting already.
// A failed write is dropped: the copy is then lost as it was before the
// queue existed, and the post to the friend stands. `also`, when given,
// holds writes moved into the same transaction as the copy's row.
void queue_own_copy(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, ByteView op,
                    storage::WriteBatch* also = nullptr);

// Copies sealed under the own device list this device keeps (seal.h,
// kept_own_device_list) reach the devices that list names; a device added
// on the relay since would have none. Each is noted with the version of
// the list it was sealed under, and the next pass fetches the relay's own
// list once: a copy sealed under that version (or a newer one) leaves the
// notes; one sealed under an older version is sent again under the
// relay's list (the devices that have it take it as a replay), and goes
// into the queue above when that fails.
//
//   kv "dm-own-copies-sealed"[op id [28]] = SealedOwnCopy (versioned)
inline constexpr std::string_view kSealedOwnCopiesNs = "dm-own-copies-sealed";

// SealedOwnCopy, the value of kv "dm-own-copies-sealed"[op id] (versioned):
//   sealed_under u64 | queued_at_ms u64 | op bytes
struct SealedOwnCopy {
  uint64_t sealed_under = 0;
  uint64_t queued_at_ms = 0;
  Bytes op;
  ORV_FIELDS(sealed_under, queued_at_ms, op);
  ORV_RECORD(SealedOwnCopy);
};

// note_own_copy_sealed notes the operation `op` (stamped `stamp`), whose
// copies were sealed under the kept own list of version `version`. A
// failed write is dropped: a device added since then misses the copy, as
// it would have without the note. `also`, when given, holds writes moved
// into the same transaction as the note.
void note_own_copy_sealed(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, uint64_t version,
                          ByteView op, storage::WriteBatch* also = nullptr);

// The wait of a queue of this kind (this one, and the friend notes of
// own_friends.h): kv wait_ns["queue"], present only while the queue waits.
// read_own_queue_wait answers the wait, none when there is no readable row;
// note_own_queue_failure counts one more failure in a row and waits for it
// (own_device_retry_wait_ms); end_own_queue_wait deletes the row. Write
// failures are dropped: the queue is then tried a little early or late.
std::optional<OwnDeviceRetry> read_own_queue_wait(storage::Store& store, std::string_view wait_ns);
void note_own_queue_failure(storage::Store& store, std::string_view wait_ns, uint64_t now_ms);
void end_own_queue_wait(storage::Store& store, std::string_view wait_ns);
// wait_own_queue_unreached waits as the queue's count of failures asks
// without counting one more: the failure never reached the relay.
void wait_own_queue_unreached(storage::Store& store, std::string_view wait_ns, uint64_t now_ms);

// retry_own_copies first checks the noted sealed copies against the
// relay's own list (a list that cannot be fetched or verified leaves them
// for the next pass; one sealed under an older list is sent again, however
// old, and goes into the queue when that fails), then sends every queued
// copy again once the queue's wait is over, in no set order. A copy
// delivered, or with no other active device left to take it, or that does
// not read, leaves the queue, and so does one that failed at the relay's
// own answer once it was queued more than kOwnCopyKeepMs ago and the queue
// has failed kOwnCopyFewestTries times in a row: that one is told with a
// StepGivenUp event (kOwnCopy) in `events`, naming its room and the friend
// of that room. The first copy that fails again ends the step and doubles
// the wait; so does a lost relay. The wait goes once the queue is empty.
// Never fails: what is left waits for a later pass.
void retry_own_copies(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                      std::stop_token stop = {});

}  // namespace orv::engine
