#include "core/engine/linking/friend_store.h"

#include <algorithm>

#include "core/base/secret.h"

namespace orv::engine {

using records::EngineError;

Result<FriendsAndTrustBook, EngineError> collect_friends_and_trust_book(storage::Store& store) {
  FriendsAndTrustBook out;
  auto listed = store.kv_list(kFriendsNamespace);
  if (!listed) return Err(EngineError::storage());
  // Every decrypted entry wipes itself, whichever way this returns.
  const std::vector<storage::KvEntry> entries = std::move(listed).value();
  for (const storage::KvEntry& e : entries) {
    if (e.value.empty()) continue;
    if (e.key.size() != 32) return Err(EngineError::storage());
    auto entry = records::FriendEntry::from_versioned(e.value.span());
    if (!entry) return Err(EngineError::storage());
    records::FriendRecord rec;
    std::copy(e.key.span().begin(), e.key.span().end(), rec.identity_key.begin());
    rec.entry = std::move(entry).value();
    out.friends.push_back(std::move(rec));
  }
  // The store lists in no defined order; a bundle is easier to compare (and
  // the same on every run) in key order.
  std::sort(out.friends.begin(), out.friends.end(),
            [](const records::FriendRecord& a, const records::FriendRecord& b) {
              return a.identity_key < b.identity_key;
            });
  auto book = store.kv_get(kTrustNamespace, as_bytes(kTrustBookKey));
  if (!book) return Err(EngineError::storage());
  // The bundle record holds plain bytes; build_link_bundle wipes them.
  if (*book && !(*book)->empty()) out.trust_book = Bytes((*book)->span().begin(), (*book)->span().end());
  return out;
}

Result<void, EngineError> put_friend(storage::Store& store, const records::Key32& friend_key,
                                     const records::FriendEntry& entry) {
  Bytes value = entry.to_versioned();
  auto put = store.kv_put(kFriendsNamespace, friend_key, value);
  secure_wipe(value.data(), value.size());
  if (!put) return Err(EngineError::storage());
  return Ok();
}

}  // namespace orv::engine
