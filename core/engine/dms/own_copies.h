// The own-copy queue: direct operations this device delivered to a friend
// whose copy for the identity's other devices could not be delivered into
// the identity's own mailbox (the own device list or a key claim failed,
// the post was refused or never arrived). Each mailbox pass sends the
// queue's copies again, once its wait is over, until they are delivered,
// nobody is left to take them, or they are too old; the friend is never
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
#include <stop_token>
#include <string_view>

#include "core/base/bytes.h"
#include "core/records/room_op.h"
#include "core/records/versioned.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kOwnCopiesNs = "dm-own-copies";
inline constexpr std::string_view kOwnCopiesWaitNs = "dm-own-copies-wait";
inline constexpr std::string_view kOwnCopiesWaitKey = "queue";

// kOwnCopyKeepMs: how long a queued copy is tried before it is given up, long
// enough to outlast a relay outage or another device that has not published
// its keys yet.
inline constexpr uint64_t kOwnCopyKeepMs = 7 * 86'400'000ull;

// OwnCopy, the value of kv "dm-own-copies"[op id] (versioned):
//   queued_at_ms u64 | op bytes
// op is the encoded room operation as it was delivered to the friend, the
// plaintext each own device's copy is sealed from.
struct OwnCopy {
  uint64_t queued_at_ms = 0;
  Bytes op;
  ORV_RECORD(OwnCopy);
};

// queue_own_copy keeps the encoded operation `op` (stamped `stamp`) for
// another try, and starts the queue's wait when it was not waiting already.
// A failed write is dropped: the copy is then lost as it was before the
// queue existed, and the post to the friend stands.
void queue_own_copy(Engine& engine, UnlockedSession& session, const records::Stamp& stamp, ByteView op);

// retry_own_copies sends every queued copy again once the queue's wait is
// over, in no set order. A copy delivered, or with no other active device
// left to take it, or queued more than kOwnCopyKeepMs ago, or that does not
// read, leaves the queue. The first copy that fails again ends the step and
// doubles the wait; so does a lost relay. The wait goes once the queue is
// empty. Never fails: what is left waits for a later pass.
void retry_own_copies(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

}  // namespace orv::engine
