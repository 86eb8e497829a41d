#include "core/engine/state/friends/friend_store.h"

#include <algorithm>

#include "core/base/secret.h"
#include "core/engine/hub/engine.h"
#include "core/records/compact.h"
#include "core/trust/trust_book.h"

namespace orv::engine {

using records::EngineError;
using records::Key32;

namespace {

void wipe_token(std::optional<Key32>& t) {
  if (t) secure_wipe(t->data(), t->size());
}

// decode_entry reads one stored (key, value) pair; the caller's buffers are
// wiped by their owners.
Result<FriendEntry, EngineError> decode_entry(ByteView key, ByteView value) {
  if (key.size() != 32) return Err(EngineError::store_damaged());
  auto stored = records::FriendEntry::from_versioned(value);
  if (!stored) return Err(EngineError::store_damaged());
  Key32 identity{};
  std::copy(key.begin(), key.end(), identity.begin());
  FriendEntry out = from_stored_entry(identity, *stored);
  wipe_token(stored->token_a);
  wipe_token(stored->token_b);
  return out;
}

}  // namespace

FriendEntry::~FriendEntry() {
  wipe_token(send_token);
  wipe_token(receive_token);
}

records::FriendEntry to_stored_entry(const FriendEntry& entry) {
  records::FriendEntry s;
  s.key = entry.x25519_key;
  s.username = entry.username;
  s.state = entry.state;
  s.token_a = entry.send_token;
  s.token_b = entry.receive_token;
  s.time_ms = entry.updated_ms;
  return s;
}

FriendEntry from_stored_entry(const Key32& identity, const records::FriendEntry& stored) {
  FriendEntry e;
  e.identity = identity;
  e.x25519_key = stored.key;
  e.username = stored.username;
  e.state = stored.state;
  e.send_token = stored.token_a;
  e.receive_token = stored.token_b;
  e.updated_ms = stored.time_ms;
  return e;
}

Result<std::optional<FriendEntry>, EngineError> load_friend(storage::Store& store,
                                                            const Key32& identity) {
  auto got = store.kv_get(kFriendsNamespace, identity);
  if (!got) return Err(storage::store_engine_error(got.error()));
  if (!got->has_value()) return std::optional<FriendEntry>();
  // The SecretBuffer wipes the decrypted value however this returns.
  auto entry = decode_entry(identity, (*got)->span());
  if (!entry) {
    store.note_damage();
    return Err(entry.error());
  }
  return std::optional<FriendEntry>(std::move(entry).value());
}

Result<void, EngineError> put_friend(storage::Store& store, const FriendEntry& entry) {
  records::FriendEntry stored = to_stored_entry(entry);
  Bytes value = records::encode_versioned_exact(stored);
  wipe_token(stored.token_a);
  wipe_token(stored.token_b);
  auto put = store.kv_put(kFriendsNamespace, entry.identity, value);
  secure_wipe(value.data(), value.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

Result<void, EngineError> save_friend(storage::Store& store, const FriendEntry& entry) {
  auto read = load_friend(store, entry.identity);
  // A damaged entry (counted by the read) is written over: the token it
  // held cannot be read to withdraw.
  if (!read && read.error().kind() == records::EngineErrorKind::kStoreDamaged) return put_friend(store, entry);
  std::optional<FriendEntry> old = ORV_TRY(std::move(read));
  if (old && old->receive_token &&
      (!entry.receive_token || *entry.receive_token != *old->receive_token)) {
    ORV_TRY(withdraw_mailbox_token(store, *old->receive_token));
  }
  return put_friend(store, entry);
}

namespace {

// The two per-identity times ("friends-closed", "friends-removed") are 8
// bytes big-endian each.
Result<std::optional<uint64_t>, EngineError> read_time(storage::Store& store, std::string_view ns,
                                                       const Key32& identity) {
  auto got = store.kv_get(ns, identity);
  if (!got) return Err(storage::store_engine_error(got.error()));
  if (!got->has_value()) return std::optional<uint64_t>();
  ByteView value = (*got)->span();
  if (value.size() != 8) {
    // The row opened but holds no time: it is damaged.
    store.note_damage();
    return Err(EngineError::store_damaged());
  }
  uint64_t ms = 0;
  for (uint8_t b : value) ms = (ms << 8) | b;
  return std::optional<uint64_t>(ms);
}

// keep_later_time writes ms unless the time kept is later already.
Result<void, EngineError> keep_later_time(storage::Store& store, std::string_view ns, const Key32& identity,
                                          uint64_t ms) {
  const std::optional<uint64_t> kept = ORV_TRY(read_time(store, ns, identity));
  if (kept && *kept >= ms) return Ok();
  Bytes value(8);
  for (size_t i = 0; i < 8; ++i) value[i] = static_cast<uint8_t>(ms >> (56 - 8 * i));
  if (!store.kv_put(ns, identity, value)) return Err(EngineError::storage());
  return Ok();
}

}  // namespace

Result<std::optional<uint64_t>, EngineError> closed_request_time(storage::Store& store,
                                                                 const Key32& identity) {
  return read_time(store, kFriendsClosedNamespace, identity);
}

Result<std::optional<uint64_t>, EngineError> friend_removal_time(storage::Store& store, const Key32& identity) {
  return read_time(store, kFriendsRemovedNamespace, identity);
}

Result<void, EngineError> note_friend_removal(storage::Store& store, const Key32& identity, uint64_t at_ms) {
  return keep_later_time(store, kFriendsRemovedNamespace, identity, at_ms);
}

bool removed_after(const std::optional<uint64_t>& removed_ms, uint64_t updated_ms) {
  return removed_ms.has_value() && updated_ms <= *removed_ms;
}

Result<void, EngineError> delete_friend(storage::Store& store, const Key32& identity,
                                        std::optional<uint64_t> removed_at_ms) {
  std::optional<FriendEntry> old = ORV_TRY(load_friend(store, identity));
  // An incoming or friends entry holds the other side's request time (an
  // acceptance keeps it); an own request holds this device's clock, which
  // says nothing about the other side's requests.
  if (old && (old->state == FriendState::kIncoming || old->state == FriendState::kFriends)) {
    ORV_TRY(keep_later_time(store, kFriendsClosedNamespace, identity, old->updated_ms));
  }
  // The mark is at least the entry's own time, whoever's clock that is, so
  // every copy of the entry as it stood here is refused later.
  if (removed_at_ms) {
    ORV_TRY(note_friend_removal(store, identity, old ? std::max(*removed_at_ms, old->updated_ms) : *removed_at_ms));
  }
  if (old && old->receive_token) ORV_TRY(withdraw_mailbox_token(store, *old->receive_token));
  if (!store.kv_delete(kFriendsNamespace, identity)) return Err(EngineError::storage());
  return Ok();
}

Result<std::vector<FriendEntry>, EngineError> decode_friend_entries(
    const std::vector<storage::KvEntry>& listing) {
  std::vector<FriendEntry> out;
  for (const storage::KvEntry& e : listing) {
    auto entry = decode_entry(e.key.span(), e.value.span());
    if (!entry) return Err(entry.error());
    out.push_back(std::move(entry).value());
  }
  return out;
}

Result<std::vector<FriendEntry>, EngineError> list_friend_entries(storage::Store& store) {
  auto listed = store.kv_list(kFriendsNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  const std::vector<storage::KvEntry> entries = std::move(listed).value();
  // An entry that opens but does not decode costs only that friend; the
  // store has counted it, so the user hears of the damage.
  std::vector<FriendEntry> out;
  out.reserve(entries.size());
  for (const storage::KvEntry& e : entries) {
    auto entry = decode_entry(e.key.span(), e.value.span());
    if (!entry) {
      store.note_damage();
      continue;
    }
    out.push_back(std::move(entry).value());
  }
  return out;
}

void sort_friend_list(std::vector<FriendListItem>& items) {
  // std::string compares as unsigned bytes through char_traits<char>, and
  // a prefix sorts first; stable_sort keeps equal names in listing order.
  std::stable_sort(items.begin(), items.end(),
                   [](const FriendListItem& a, const FriendListItem& b) {
                     return std::lexicographical_compare(
                         a.username.begin(), a.username.end(), b.username.begin(), b.username.end(),
                         [](char x, char y) {
                           return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                         });
                   });
}

Result<std::vector<FriendListItem>, EngineError> friend_list(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  std::vector<FriendEntry> entries = ORV_TRY(list_friend_entries(*session->identity().store));
  std::vector<FriendListItem> items;
  items.reserve(entries.size());
  for (FriendEntry& e : entries)
    items.push_back(FriendListItem{std::move(e.username), e.identity, e.state});
  sort_friend_list(items);
  return items;
}

Result<FriendsAndTrustBook, EngineError> collect_friends_and_trust_book(storage::Store& store) {
  FriendsAndTrustBook out;
  out.friends = ORV_TRY(list_friend_entries(store));
  std::sort(out.friends.begin(), out.friends.end(),
            [](const FriendEntry& a, const FriendEntry& b) { return a.identity < b.identity; });
  // A damaged book (counted by the read, or here when it opens but is no
  // book) is carried as none, as this device reads it: it does not stop
  // the link.
  auto book = store.kv_get(kTrustNamespace, as_bytes(kTrustBookKey));
  if (!book && book.error() == storage::StoreError::kCorrupt) return out;
  if (!book) return Err(storage::store_engine_error(book.error()));
  if (!book->has_value()) return out;
  if (!trust::decode_trust_book((*book)->span())) {
    store.note_damage();
    return out;
  }
  out.trust_book = Bytes((*book)->span().begin(), (*book)->span().end());
  return out;
}

Result<std::vector<Key32>, EngineError> withdrawn_mailbox_tokens(storage::Store& store) {
  auto got = store.kv_get(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey));
  std::vector<Key32> out;
  // A damaged row (counted by the read) is as none: the withdrawals it
  // named are not sent, and the next withdrawal or publication writes or
  // deletes it in its place, so no friend change or token publication
  // stops on it.
  if (!got && got.error() == storage::StoreError::kCorrupt) return out;
  if (!got) return Err(storage::store_engine_error(got.error()));
  if (!got->has_value()) return out;
  auto list = records::decode_versioned_with((*got)->span(), [](records::CompactReader& r) {
    return records::read_sequence(r, records::item::read_key32);
  });
  if (!list) {
    // The row opened but holds no list: it is damaged.
    store.note_damage();
    return Err(EngineError::store_damaged());
  }
  return std::move(list).value();
}

Bytes encode_withdrawn_tokens(const std::vector<Key32>& tokens) {
  records::CompactWriter w(Bytes{records::kRecordVersion});
  records::write_sequence(w, tokens, records::item::key32);
  return std::move(w).take();
}

Result<void, EngineError> withdraw_mailbox_token(storage::Store& store, const Key32& token) {
  std::vector<Key32> list = ORV_TRY(withdrawn_mailbox_tokens(store));
  if (std::find(list.begin(), list.end(), token) == list.end()) list.push_back(token);
  Bytes value = encode_withdrawn_tokens(list);
  auto put = store.kv_put(kFriendsMetaNamespace, as_bytes(kTokensWithdrawnKey), value);
  secure_wipe(value.data(), value.size());
  for (Key32& t : list) secure_wipe(t.data(), t.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

bool mailbox_tokens_out_of_date(storage::Store& store) {
  auto got = store.kv_get(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey));
  return got.has_value() && got->has_value();
}

Result<void, EngineError> mark_mailbox_tokens_out_of_date(storage::Store& store) {
  static constexpr uint8_t kSet[] = {0x01};
  if (!store.kv_put(kFriendsMetaNamespace, as_bytes(kTokensOutOfDateKey), kSet)) {
    return Err(EngineError::storage());
  }
  return Ok();
}

}  // namespace orv::engine
