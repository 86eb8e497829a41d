/*
 * Stores and reads two kinds of rows in the unlocked identity's store: join grants, keyed by room
 * and identity, and pending joins, keyed by server. Each pending join holds a reply secret whose
 * bearer token belongs among the tokens this identity receives under, which ties this code to the
 * friends' token bookkeeping. Forgetting a join therefore also marks the published token list out
 * of date. Expiry lists the joins, tests their age and forgets the old ones. Rows that do not
 * decode are reported to the store as damage.
 */
#include "core/engine/state/friends/join_records.h"

#include <algorithm>
#include <array>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/storage/store.h"

namespace orv::engine {

using records::EngineError;
using records::Id16;
using records::Key32;

namespace {

// Room first, 16 bytes, then identity, 32 bytes. Both widths are fixed, so two different pairs
// cannot give the same key.
std::array<uint8_t, 48> grant_key(const Id16& room, const Key32& identity) {
  std::array<uint8_t, 48> key{};
  std::copy(room.begin(), room.end(), key.begin());
  std::copy(identity.begin(), identity.end(), key.begin() + 16);
  return key;
}

// The one place where a join's secret becomes its token, so listing and forgetting a join arrive
// at the same value.
Key32 reply_token(const records::PendingJoin& join) {
  return records::derive_bearer_token(join.reply_secret.span());
}

}  // namespace

// Layout: version in byte 0, envelope key in 1 to 32, reply secret in 33 to 64, 65 bytes in all.
// decode_join_grant relies on these offsets. The result holds the secret in the clear.
Bytes encode_join_grant(const JoinGrant& grant) {
  Bytes out;
  out.reserve(65);
  out.push_back(records::kRecordVersion);
  out.insert(out.end(), grant.envelope_key.begin(), grant.envelope_key.end());
  out.insert(out.end(), grant.reply_secret.span().begin(), grant.reply_secret.span().end());
  return out;
}

// The exact length is tested first, so an empty value is refused before byte 0 is read.
std::optional<JoinGrant> decode_join_grant(ByteView value) {
  if (value.size() != 65 || value[0] != records::kRecordVersion) return std::nullopt;
  JoinGrant g;
  std::copy(value.begin() + 1, value.begin() + 33, g.envelope_key.begin());
  g.reply_secret = SecretArray<32>(std::span<const uint8_t, 32>(value.subspan(33, 32)));
  return g;
}

// A missing row is success with an empty optional; an unreadable or damaged one is an error, so
// callers can tell "no grant" from "cannot know".
Result<std::optional<JoinGrant>, EngineError> get_join_grant(UnlockedSession& session,
                                                             const Id16& room,
                                                             const Key32& identity) {
  const auto key = grant_key(room, identity);
  auto got = session.identity().store->kv_get(kJoinGrantsNamespace, key);
  if (!got) return Err(storage::store_engine_error(got.error()));
  if (!got->has_value()) return std::optional<JoinGrant>();
  std::optional<JoinGrant> grant = decode_join_grant((*got)->span());
  if (!grant) {
    // The row opened but holds no grant: it is damaged.
    session.identity().store->note_damage();
    return Err(EngineError::store_damaged());
  }
  return grant;
}

// True when a row was deleted, false when there was none; neither is an error.
Result<bool, EngineError> delete_join_grant(UnlockedSession& session, const Id16& room,
                                            const Key32& identity) {
  auto deleted =
      session.identity().store->kv_delete(kJoinGrantsNamespace, grant_key(room, identity));
  if (!deleted) return Err(EngineError::storage());
  return *deleted;
}

Result<void, EngineError> forget_pending_join(UnlockedSession& session, const Id16& server) {
  storage::Store& store = *session.identity().store;
  static constexpr uint8_t kSet[] = {0x01};
  auto got = store.kv_get(kPendingJoinsNamespace, server);
  if (!got || !got->has_value()) {
    // A failed read counts as no entry; the delete still tells whether
    // there was one to forget.
    auto deleted = store.kv_delete(kPendingJoinsNamespace, server);
    if (!deleted) return Err(EngineError::storage());
    // Nothing was there, so the token list has not changed and stays unmarked. Forgetting twice is
    // harmless.
    if (!*deleted) return Ok();
    return mark_mailbox_tokens_out_of_date(store);
  }
  storage::WriteBatch batch;
  batch.add_delete(kPendingJoinsNamespace, server);
  Bytes withdrawn_value;
  // A row that does not decode yields no token, yet is still deleted and still marks the list.
  if (auto join = records::PendingJoin::from_versioned((*got)->span())) {
    std::vector<Key32> withdrawn = ORV_TRY(withdrawn_mailbox_tokens(store));
    const Key32 token = reply_token(*join);
    if (std::find(withdrawn.begin(), withdrawn.end(), token) == withdrawn.end())
      withdrawn.push_back(token);
    withdrawn_value = encode_withdrawn_tokens(withdrawn);
    batch.add_put(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey), withdrawn_value);
    secure_wipe(withdrawn_value.data(), withdrawn_value.size());
  }
  batch.add_put(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey), kSet);
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

Result<std::vector<records::PendingJoin>, EngineError> list_pending_joins(
    UnlockedSession& session) {
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list(kPendingJoinsNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  const std::vector<storage::KvEntry> entries = std::move(listed).value();
  std::vector<records::PendingJoin> out;
  for (const storage::KvEntry& e : entries) {
    // A join that does not decode costs only itself, counted as damage.
    auto join = records::PendingJoin::from_versioned(e.value.span());
    if (!join) {
      store.note_damage();
      continue;
    }
    out.push_back(std::move(join).value());
  }
  return out;
}

// Joins that do not decode are left out; a failed listing fails the whole call.
Result<std::vector<Key32>, EngineError> pending_join_tokens(UnlockedSession& session) {
  std::vector<records::PendingJoin> joins = ORV_TRY(list_pending_joins(session));
  std::vector<Key32> out;
  out.reserve(joins.size());
  for (const records::PendingJoin& j : joins) out.push_back(reply_token(j));
  return out;
}

bool pending_join_expired(uint64_t created_ms, uint64_t now_ms) {
  // A clock set back must not expire a join: created at 1000 and read at 400 the age is 0, where
  // the bare subtraction would wrap to a huge one. An age equal to the lifetime still counts as
  // alive.
  const uint64_t age = now_ms > created_ms ? now_ms - created_ms : 0;
  return age > kPendingJoinLifetimeMs;
}

// Best effort: a failed listing ends the call, and a failed forget is passed over so the other
// joins still get their turn. The loop walks a decoded copy, so deleting rows does not disturb it.
void expire_pending_joins(Engine& engine, UnlockedSession& session) {
  auto joins = list_pending_joins(session);
  if (!joins) return;
  const uint64_t now = engine.now_ms();
  for (const records::PendingJoin& j : *joins) {
    if (pending_join_expired(j.created_at_ms, now)) (void)forget_pending_join(session, j.server);
  }
}

}  // namespace orv::engine
