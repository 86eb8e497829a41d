// Values derived from server log records: log heads, server, channel and
// invite ids, and the store keys of the servers area.
//
// All are pure functions over their arguments; any thread may call them.
// Writing a record into memory cannot fail, so none of them has an error.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/records/names.h"
#include "core/records/server_op.h"

namespace orv::servers {

using records::Id16;
using records::Key32;
using records::SignedServerInvite;
using records::SignedServerOp;

// BLAKE3 derive-key contexts of the server log.
namespace context {
inline constexpr std::string_view kServerLog = "orvane/v1/server-log";
inline constexpr std::string_view kServerId = "orvane/v1/server-id";
inline constexpr std::string_view kChannelRoom = "orvane/v1/channel-room";
inline constexpr std::string_view kInviteId = "orvane/v1/invite-id";
inline constexpr std::string_view kServerOrder = "orvane/v1/server-order";
}  // namespace context

// next_server_log_head is the head after `op`: BLAKE3 derive-key under
// "orvane/v1/server-log" over prev, one byte 1 and the signed operation's
// encoding (body, author, signature). A log entry's seq is not part of it.
Key32 next_server_log_head(const Key32& prev, const SignedServerOp& op);

// next_server_log_head_from_payload is the same head computed from the
// operation's signing payload (label, 0x00, body), which a caller that has
// just verified the signature already holds; the body is not encoded again.
Key32 next_server_log_head_from_payload(const Key32& prev, ByteView payload, const SignedServerOp& op);

// derive_server_id is the first 16 bytes of BLAKE3 derive-key under
// "orvane/v1/server-id" over the author key and the Create's signing payload.
Id16 derive_server_id(const SignedServerOp& create);
Id16 derive_server_id_from_payload(const Key32& author, ByteView payload);

// channel_room_id is the first 16 bytes of BLAKE3 derive-key under
// "orvane/v1/channel-room" over the server id and the channel's seed. The
// result is both the channel's id in the state and its group room's id.
Id16 channel_room_id(const Id16& server, const Id16& seed);

// derive_invite_id is BLAKE3 derive-key under "orvane/v1/invite-id" over the
// issuer key and the invite's signing payload; the signature is not part of
// it, so re-signing an invite keeps its id.
Key32 derive_invite_id(const SignedServerInvite& invite);

// id_seq_key is the id followed by n as 8 bytes big-endian, so byte order
// sorts by id, then by number.
std::array<uint8_t, 24> id_seq_key(const Id16& id, uint64_t n);

// server_log_entry_key is a "server-log" key: id_seq_key(server, seq)
// followed by the head the entry makes. The relay's seq keeps the rows
// near the order they came in; the head keeps two different entries the
// relay served at one seq from overwriting each other. Readers take every
// key of at least 16 bytes that starts with the server id, so the shorter
// keys written before (and the Create's) read alike.
std::array<uint8_t, 56> server_log_entry_key(const Id16& server, uint64_t seq, const Key32& made);

// id_digest_key is the id followed by the BLAKE3 hash of `bytes`.
std::array<uint8_t, 48> id_digest_key(const Id16& id, ByteView bytes);

// server_member_key is the server id followed by the identity key.
std::array<uint8_t, 48> server_member_key(const Id16& server, const Key32& identity);

}  // namespace orv::servers
