// AvatarCache: avatar PNGs kept in memory by (identity key, avatar hash), at
// most 256 entries, the oldest inserted leaving first.
//
// Thread contract: safe for concurrent use from any thread; one plain mutex
// guards both members and is held for one operation only, never across a
// wait, and no other lock is taken inside it. Nothing is written to disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

#include "core/base/bytes.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::images {

struct AvatarKey {
  std::array<uint8_t, 32> identity{};
  std::array<uint8_t, 32> hash{};
  auto operator<=>(const AvatarKey&) const = default;
};

class AvatarCache {
 public:
  static constexpr size_t kCapacity = 256;

  // get returns a copy of the bytes under key. Lookups never change the
  // eviction order.
  std::optional<Bytes> get(const AvatarKey& key) const;
  // insert keeps the bytes under key. A key already held keeps its bytes and
  // its place; the new bytes are dropped. Otherwise, while kCapacity or more
  // entries are held, the oldest inserted is removed first. The caller
  // inserts only bytes that hash to key.hash (freshly made or checked).
  void insert(const AvatarKey& key, Bytes bytes);
  // forget removes every entry of the identity.
  void forget(const std::array<uint8_t, 32>& identity);
  // clear empties the cache.
  void clear();
  size_t size() const;

 private:
  mutable conc::Mutex mu_;
  std::map<AvatarKey, Bytes> entries_ ORV_GUARDED_BY(mu_);
  // order holds the same keys as entries_, oldest inserted first.
  std::deque<AvatarKey> order_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::images
