// The friend-list and trust-book entries of an identity's store, as device
// linking carries them: every "friends" entry (keyed by the friend's 32-byte
// identity key, a versioned FriendEntry as value) and the raw "trust"/"book"
// value, whose format belongs to the trust code and is passed on unchanged.
//
// Blocking store calls; any thread (the Store serialises its connection).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kFriendsNamespace = "friends";
inline constexpr std::string_view kTrustNamespace = "trust";
inline constexpr std::string_view kTrustBookKey = "book";

struct FriendsAndTrustBook {
  std::vector<records::FriendRecord> friends;
  std::optional<Bytes> trust_book;
};

// collect_friends_and_trust_book reads every friend entry (an empty value
// is a deleted entry and is skipped) and the trust book. A key that is not
// 32 bytes or a value that does not decode is Storage, as is any store
// failure. Decrypted values are wiped once decoded.
Result<FriendsAndTrustBook, records::EngineError> collect_friends_and_trust_book(storage::Store& store);

// put_friend stores one entry under the friend's key; a store failure is
// Storage.
Result<void, records::EngineError> put_friend(storage::Store& store, const records::Key32& friend_key,
                                              const records::FriendEntry& entry);

}  // namespace orv::engine
