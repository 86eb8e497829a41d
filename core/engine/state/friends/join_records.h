// The two records that let a joiner and an admitting member reach each
// other's mailbox before they are friends.
//
// kv "pending-joins"[server id (16)] = versioned records::PendingJoin, on the
// joiner's device: the join asked for, whose reply secret's bearer
// derivation is published with the identity's other mailbox tokens while
// the entry exists. It lasts kPendingJoinLifetimeMs.
//
// kv "join-grants"[room id (16) | joiner identity (32)] = version byte 1 |
// envelope_key [32] | reply_secret [32] (65 bytes), on the admitting
// device: the key to seal the joiner's Welcome to and the secret to deliver
// it with.
//
// Called under the engine's session lock; blocking store calls. Decrypted
// values wipe themselves; the secrets in the returned values are wiped when
// those are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/server_records.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kPendingJoinsNamespace = "pending-joins";
inline constexpr std::string_view kJoinGrantsNamespace = "join-grants";
// A pending join may be answered for exactly this long after it was made.
inline constexpr uint64_t kPendingJoinLifetimeMs = 604'800'000;

// JoinGrant: what the admitting device keeps for one joiner of one room.
struct JoinGrant {
  records::Key32 envelope_key{};
  SecretArray<32> reply_secret;
};

// encode_join_grant is the grant's stored form (65 bytes).
Bytes encode_join_grant(const JoinGrant& grant);
// decode_join_grant reads exactly version byte 1 and the two fields.
std::optional<JoinGrant> decode_join_grant(ByteView value);

// get_join_grant: the grant for (room, identity), none when there is none;
// StoreDamaged for a damaged row or a value that is not exactly a grant
// (counted as damage), Storage for another failed read.
Result<std::optional<JoinGrant>, records::EngineError> get_join_grant(
    UnlockedSession& session, const records::Id16& room, const records::Key32& identity);

// delete_join_grant removes the grant at once: whether one was removed, or
// Storage.
Result<bool, records::EngineError> delete_join_grant(UnlockedSession& session,
                                                     const records::Id16& room,
                                                     const records::Key32& identity);

// forget_pending_join deletes the server's pending join, puts its reply
// token on the withdrawn list and sets the out-of-date flag, all in one
// transaction, so that no crash leaves a forgotten join's token published
// for good. A value that does not decode is deleted with the flag set and
// nothing withdrawn. With no pending join nothing is written. Callers may
// ignore the outcome: a failure leaves the entry for the next expiry.
Result<void, records::EngineError> forget_pending_join(UnlockedSession& session,
                                                       const records::Id16& server);

// list_pending_joins decodes every pending join (store order); one value
// that does not decode is Storage for the whole call.
Result<std::vector<records::PendingJoin>, records::EngineError> list_pending_joins(
    UnlockedSession& session);

// pending_join_tokens: the reply tokens of every pending join, in store
// order; the errors of list_pending_joins.
Result<std::vector<records::Key32>, records::EngineError> pending_join_tokens(
    UnlockedSession& session);

// pending_join_expired: whether a join made at created_ms is past its
// lifetime at now_ms (a time ahead of now counts as age 0).
bool pending_join_expired(uint64_t created_ms, uint64_t now_ms);

// expire_pending_joins forgets every pending join past its lifetime by the
// engine clock; a listing that cannot be read or decoded ends it with
// nothing done, to be tried again at the next pass.
void expire_pending_joins(Engine& engine, UnlockedSession& session);

}  // namespace orv::engine
