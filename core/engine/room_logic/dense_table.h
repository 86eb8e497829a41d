// DenseTable: a hash table that keeps its entries in one vector, in the
// order they were added, and finds them through an open-addressing index of
// 32-bit positions. PositionSet is the same index alone, over keys that
// live in the caller's own vector. A room read inserts one entry per
// operation and never removes any, so there is no deletion; what this buys
// over node-based tables is one allocation per doubling instead of one per
// entry, which is most of the cost of folding a large room. Each index slot
// also keeps the upper half of its key's hash, so a probe past another
// key's slot rarely has to touch that key's entry.
//
// For a large room the index outgrows the caches and every lookup is a
// miss; the *_hashed calls take a hash worked out earlier, and prefetch
// lets a caller that knows its next keys start their misses early.
//
// Pointers to entries stay valid until the next insertion. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orv::engine::rooms {

namespace dense {

// A slot is 0 when empty, else the entry's position plus one in the low
// 32 bits and the upper 32 bits of its key's hash above them.
inline uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
inline uint32_t tag(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
inline size_t index(uint64_t s) { return static_cast<size_t>(static_cast<uint32_t>(s)) - 1; }
inline uint64_t slot(uint64_t h, size_t position) {
  return (static_cast<uint64_t>(tag_of(h)) << 32) | static_cast<uint64_t>(position + 1);
}
// index_size is the smallest power of two, at least 16, that keeps n
// entries at most half full.
inline size_t index_size(size_t n) {
  size_t want = 16;
  while (want < 2 * n) want *= 2;
  return want;
}
// prefetch asks for the slot a hash starts probing at; a hint only.
inline void prefetch(const std::vector<uint64_t>& slots, uint64_t h) {
  if (!slots.empty()) __builtin_prefetch(&slots[h & (slots.size() - 1)], 1);
}

}  // namespace dense

template <typename K, typename V, typename Hash>
class DenseTable {
 public:
  using Entry = std::pair<K, V>;

  static uint64_t hash(const K& key) { return Hash{}(key); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // reserve makes room for n entries without growing the index. The
  // two-count form sizes the index for `indexed` entries only, so that an
  // upper bound on the entries costs only untouched capacity while the index,
  // which is written whole, is sized for the likely count and grows past it.
  void reserve(size_t n) { reserve(n, n); }
  void reserve(size_t n, size_t indexed) {
    entries_.reserve(n);
    if (dense::index_size(indexed) > slots_.size()) rehash(dense::index_size(indexed));
  }

  void prefetch(uint64_t h) const { dense::prefetch(slots_, h); }
  // prefetch_entry asks for the entry a lookup of this hash would compare
  // first, when its first slot holds one with the hash's tag: a caller
  // that prefetched the slot earlier gets both misses early. A hint only.
  void prefetch_entry(uint64_t h) const {
    if (slots_.empty()) return;
    const uint64_t s = slots_[h & (slots_.size() - 1)];
    if (s != 0 && dense::tag(s) == dense::tag_of(h)) __builtin_prefetch(&entries_[dense::index(s)]);
  }

  // clear drops every entry and keeps the memory of both the entries and
  // the index, so a table refilled to its old size allocates nothing and
  // touches no page it has not touched before.
  void clear() {
    // An index with no entries has every slot empty already.
    if (entries_.empty()) return;
    entries_.clear();
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
  }

  const V* find(const K& key) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if (dense::tag(s) == dense::tag_of(h) && entries_[dense::index(s)].first == key) {
        return &entries_[dense::index(s)].second;
      }
    }
  }
  V* find(const K& key) { return const_cast<V*>(static_cast<const DenseTable*>(this)->find(key)); }

  // try_emplace finds the key's value or adds a default one; the flag says
  // whether it was added. The hashed form takes hash(key).
  std::pair<V*, bool> try_emplace(const K& key) { return try_emplace_hashed(key, hash(key)); }
  std::pair<V*, bool> try_emplace_hashed(const K& key, uint64_t h) {
    const auto [at, added] = emplace_position_hashed(key, h);
    return {&entries_[at].second, added};
  }
  // emplace_position_hashed is try_emplace_hashed giving the entry's
  // position (in the order entries were added) instead of its value.
  std::pair<size_t, bool> emplace_position_hashed(const K& key, uint64_t h) {
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) break;
      if (dense::tag(s) == dense::tag_of(h) && entries_[dense::index(s)].first == key) {
        return {dense::index(s), false};
      }
    }
    entries_.emplace_back(key, V{});
    slots_[i] = dense::slot(h, entries_.size() - 1);
    return {entries_.size() - 1, true};
  }
  // entry is the entry at a position below size().
  const Entry& entry(size_t at) const { return entries_[at]; }
  V& value_at(size_t at) { return entries_[at].second; }
  V& operator[](const K& key) { return *try_emplace(key).first; }

  // Two tables are equal when they hold the same keys with equal values,
  // whatever order the keys were added in.
  bool operator==(const DenseTable& o) const {
    if (size() != o.size()) return false;
    for (const Entry& e : entries_) {
      const V* v = o.find(e.first);
      if (v == nullptr || !(*v == e.second)) return false;
    }
    return true;
  }

 private:
  void rehash(size_t n) {
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      const uint64_t h = hash(entries_[k].first);
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = dense::slot(h, k);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;
};

// PositionSet is a set of positions into a vector the caller keeps, found
// by the key at each position: no two held positions have equal keys. Every
// call that may look at a key takes key_at, which gives the key at a
// position; the caller must keep those keys unchanged while they are held.
// Not thread-safe.
template <typename K, typename Hash>
class PositionSet {
 public:
  static uint64_t hash(const K& key) { return Hash{}(key); }

  size_t size() const { return size_; }

  // reserve makes room for n positions without growing the index.
  template <typename KeyAt>
  void reserve(size_t n, const KeyAt& key_at) {
    if (dense::index_size(n) > slots_.size()) rehash(dense::index_size(n), key_at);
  }

  void prefetch(uint64_t h) const { dense::prefetch(slots_, h); }

  // clear drops every position and keeps the index's memory.
  void clear() {
    // A set with no positions has every slot empty already.
    if (size_ == 0) return;
    std::fill(slots_.begin(), slots_.end(), uint64_t{0});
    size_ = 0;
  }

  // contains says whether a held position has a key equal to `key`.
  template <typename KeyAt>
  bool contains(const K& key, const KeyAt& key_at) const {
    if (slots_.empty()) return false;
    const uint64_t h = hash(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return false;
      if (dense::tag(s) == dense::tag_of(h) && key_at(dense::index(s)) == key) return true;
    }
  }

  // insert adds the position of `key` unless a held position has an equal
  // key; true when it was added. The hashed form takes hash(key).
  template <typename KeyAt>
  bool insert(const K& key, size_t position, const KeyAt& key_at) {
    return insert_hashed(key, hash(key), position, key_at);
  }
  template <typename KeyAt>
  bool insert_hashed(const K& key, uint64_t h, size_t position, const KeyAt& key_at) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size(), key_at);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) break;
      if (dense::tag(s) == dense::tag_of(h) && key_at(dense::index(s)) == key) return false;
    }
    slots_[i] = dense::slot(h, position);
    ++size_;
    return true;
  }

 private:
  template <typename KeyAt>
  void rehash(size_t n, const KeyAt& key_at) {
    std::vector<uint64_t> old(n, 0);
    old.swap(slots_);
    const size_t mask = n - 1;
    for (const uint64_t s : old) {
      if (s == 0) continue;
      size_t i = hash(key_at(dense::index(s))) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  size_t size_ = 0;
  std::vector<uint64_t> slots_;
};

}  // namespace orv::engine::rooms
