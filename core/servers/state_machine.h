// The server state machine: a state born from the signed Create, then moved
// on by each further log entry. Every member that applies the same entries
// in the same order reaches the same state and refuses the same entries.
//
// Pure and synchronous over a state the caller owns; no locks.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/records/server_state.h"
#include "core/servers/permissions.h"

namespace orv::servers {

using records::ServerOp;
using records::SignedServerOp;

// Refusal codes of the apply step (a refusal is not an error: the entry
// stays in the log and every member refuses it alike).
namespace refusal {
inline constexpr uint32_t kBadSignature = 0;
inline constexpr uint32_t kWrongServer = 1;
inline constexpr uint32_t kOutOfOrder = 2;
inline constexpr uint32_t kConcurrent = 3;
inline constexpr uint32_t kUnknownHead = 4;
inline constexpr uint32_t kSecondCreation = 5;
inline constexpr uint32_t kAuthorBanned = 6;
inline constexpr uint32_t kMissingPermission = 7;
inline constexpr uint32_t kAdminOnlyByOwner = 8;
inline constexpr uint32_t kTargetIsOwner = 9;
inline constexpr uint32_t kTargetIsSelf = 10;
inline constexpr uint32_t kOutranked = 11;
inline constexpr uint32_t kRoleBeyondOwn = 12;
inline constexpr uint32_t kBitsBeyondOwn = 13;
inline constexpr uint32_t kReservedRole = 14;
inline constexpr uint32_t kUnknownRole = 15;
inline constexpr uint32_t kRoleExists = 16;
inline constexpr uint32_t kRoleAlreadyHeld = 17;
inline constexpr uint32_t kRoleNotHeld = 18;
inline constexpr uint32_t kUnknownChannel = 19;
inline constexpr uint32_t kUnknownParent = 20;
inline constexpr uint32_t kChannelExists = 21;
inline constexpr uint32_t kChannelHasChildren = 22;
inline constexpr uint32_t kBadName = 23;
inline constexpr uint32_t kBadBits = 24;
inline constexpr uint32_t kLimitReached = 25;
inline constexpr uint32_t kTargetBanned = 26;
inline constexpr uint32_t kAlreadyBanned = 27;
inline constexpr uint32_t kNotBanned = 28;
inline constexpr uint32_t kAlreadyAdmitted = 29;
inline constexpr uint32_t kInviteUsedUp = 30;
inline constexpr uint32_t kEmojiExists = 31;
inline constexpr uint32_t kUnknownEmoji = 32;
// The author was kicked, by an operation placed before this one, and no
// admission brought it back: what it signed meanwhile does not take effect.
inline constexpr uint32_t kAuthorKicked = 33;
// The entry grants something to a member whom a revocation it did not see
// took it from (a ban or kick, or the removal of that role): the
// revocation has the last word.
inline constexpr uint32_t kTargetRevoked = 34;
}  // namespace refusal

// server_genesis makes the state from the signed Create and its seq, or
// fails with 0 (signature), 1 (not a Create, or `server` not zero), 23 (bad
// name) or 3 (`prev` not zero), checked in that order.
Result<ServerState, uint32_t> server_genesis(const SignedServerOp& create, uint64_t seq);

// apply_server_op applies one entry to `state`. The common checks come
// first (signature 0, server 1, seq 2, prev 3 or 4); from the point where
// the seq is consumed a refusal leaves `last_seq` moved and nothing else
// changed; an applied entry moves the head.
Verdict apply_server_op(ServerState& state, const SignedServerOp& op, uint64_t seq);

// check_server_op is the dry run: apply_server_op on a copy, with seq one
// above last_seq (the largest u64 when last_seq is already the largest).
Verdict check_server_op(const ServerState& state, const SignedServerOp& op);

// advance_server_log_head moves head and recent_heads on past `op`.
void advance_server_log_head(ServerState& state, const SignedServerOp& op);

// is_recent_head: the head is one of recent_heads (the current one included).
bool is_recent_head(const ServerState& state, const Key32& head);

// admission_total is the number of admissions over every invite.
uint64_t admission_total(const ServerState& state);

namespace internal {
// verified_payload checks the operation's signature under its own author and
// gives the signing payload, which the head is then computed from.
Result<Bytes, uint32_t> verified_payload(const SignedServerOp& op);
// apply_checked is apply_server_op after the signature check; `payload` is
// the operation's signing payload.
Verdict apply_checked(ServerState& state, const SignedServerOp& op, ByteView payload, uint64_t seq);
// apply_on_head applies an operation already known to be built on the
// state's head and past its seq checks: the rules alone decide. `last_seq`
// is left to the caller.
Verdict apply_on_head(ServerState& state, const SignedServerOp& op, ByteView payload);
// apply_rules is the rules' part of apply_on_head: the author's standing
// and the kind's checks and effects, with the head left as it was.
Verdict apply_rules(ServerState& state, const SignedServerOp& op);
// apply_placed applies an operation wherever the log's order placed it,
// whatever head the state is at: the rules alone decide, and an applied
// operation's own head (`made`, the head it makes on the head it names)
// becomes the state's head.
Verdict apply_placed(ServerState& state, const SignedServerOp& op, const Key32& made);
}  // namespace internal

}  // namespace orv::servers
