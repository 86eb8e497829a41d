// Records a device keeps per server: the server record and a pending join.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "core/base/secret.h"
#include "core/records/names.h"
#include "core/records/room_op.h"
#include "core/records/server_caps.h"
#include "core/records/server_op.h"
#include "core/records/server_state.h"
#include "core/records/versioned.h"

namespace orv::records {

// QueuedServerMessage, one server message held until it can be applied:
//   seq u64 | sender [32] | sender_device [16] | message (ServerMessage)
struct QueuedServerMessage {
  uint64_t seq = 0;
  Key32 sender{};
  Id16 sender_device{};
  ServerMessage message;
  ORV_FIELDS(seq, sender, sender_device, message);
  ORV_CODEC(QueuedServerMessage);
};

// LogRequestState: 0 none, 1 wanted, 2 sent.
enum class LogRequestState : uint32_t { kNone = 0, kWanted = 1, kSent = 2 };
inline constexpr uint32_t kLogRequestStateCount = 3;
constexpr uint32_t compact_enum_count(LogRequestState) { return kLogRequestStateCount; }

// ServerRecord (versioned, store namespace "servers"):
//   state opt ServerState | collected_ops seq ServerLogEntry
//   | collecting_from opt[32] | held seq QueuedServerMessage | joined bool
//   | log_source opt[32]
//   | log_request enum | log_requested_at_ms opt u64
//   [ | held_since_ms u64 ] [ | settled_through u64 ]
// held_since_ms is written only while messages are held and is absent from
// records written before it existed (read as none); when settled_through
// follows it is written whenever messages are held, the largest u64
// standing for none. settled_through is written only when it differs from
// what its absence reads as: the state's last_seq (0 without a state), so
// a record from before it existed reads as settled through every entry it
// had taken. A default-constructed record is the record of a server
// created on this device (nine bytes versioned).
struct ServerRecord {
  std::optional<ServerState> state;
  std::vector<ServerLogEntry> collected_ops;  // gathered from log pieces, not yet replayed
  std::optional<Key32> collecting_from;
  std::vector<QueuedServerMessage> held;
  bool joined = false;
  std::optional<Key32> log_source;  // the only member whose pieces a newcomer takes
  LogRequestState log_request = LogRequestState::kNone;
  std::optional<uint64_t> log_requested_at_ms;
  // When the oldest of the held messages was held (engine ms); none while
  // nothing is held.
  std::optional<uint64_t> held_since_ms;
  // The forks of the log whose children all lie at or below this seq keep
  // the stream's order (they were decided that way when they came in);
  // later ones are decided by the operations themselves.
  uint64_t settled_through = 0;

  // hold keeps a message to apply later, up to the count and byte caps for
  // the record's case (server_caps: more while the state is absent, since
  // everything waits for the log then); beyond them the message is dropped
  // and hold returns false. `now_ms` starts the held messages' clock when
  // none were held.
  bool hold(QueuedServerMessage message, uint64_t now_ms);
  // take_held empties the held list and hands it over.
  std::vector<QueuedServerMessage> take_held();
  // expire_held drops every held message once the oldest has been held
  // longer than server_caps::kHeldServerMessageMs at `now_ms`, and starts
  // the clock of a list held since before it was kept; true when the
  // record changed.
  bool expire_held(uint64_t now_ms);
  ORV_RECORD(ServerRecord);
};

// HeldChannelPost, a channel post the server state cannot place yet
// (versioned, store namespace "channel-post-held", key the channel's room id
// [16] followed by seq as 8 bytes big-endian):
//   held_at_ms u64 | seq u64 | sender [32] | sender_device [16]
//   | head [32] (the log head the post was made against) | post (RoomOp)
struct HeldChannelPost {
  uint64_t held_at_ms = 0;
  uint64_t seq = 0;
  Key32 sender{};
  Id16 sender_device{};
  Key32 head{};
  RoomOp post;
  ORV_FIELDS(held_at_ms, seq, sender, sender_device, head, post);
  ORV_RECORD(HeldChannelPost);
};

// PendingJoin (versioned, store namespace "pending-joins"):
//   server [16] | identity [32] | request_id [16] | reply_secret [32]
//   | created_at_ms u64
// The reply secret is a secret, so the record is move-only.
struct PendingJoin {
  Id16 server{};
  Key32 identity{};
  Id16 request_id{};
  SecretArray<32> reply_secret;
  uint64_t created_at_ms = 0;
  ORV_FIELDS(server, identity, request_id, reply_secret, created_at_ms);
  ORV_RECORD(PendingJoin);
};

}  // namespace orv::records
