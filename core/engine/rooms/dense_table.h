// DenseTable: a hash table that keeps its entries in one vector, in the
// order they were added, and finds them through an open-addressing index of
// 32-bit positions. A room read inserts one entry per operation and never
// removes any, so there is no deletion; what this buys over node-based
// tables is one allocation per doubling instead of one per entry, which is
// most of the cost of folding a large room. Each index slot also keeps the
// upper half of its key's hash, so a probe past another key's slot rarely
// has to touch that key's entry.
//
// Pointers to entries stay valid until the next insertion. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace orv::engine::rooms {

template <typename K, typename V, typename Hash>
class DenseTable {
 public:
  using Entry = std::pair<K, V>;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  // reserve makes room for n entries without growing the index.
  void reserve(size_t n) {
    entries_.reserve(n);
    size_t want = 16;
    while (want < 2 * n) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  const V* find(const K& key) const {
    if (slots_.empty()) return nullptr;
    const uint64_t h = Hash{}(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return nullptr;
      if (tag(s) == tag_of(h) && entries_[index(s)].first == key) return &entries_[index(s)].second;
    }
  }
  V* find(const K& key) { return const_cast<V*>(static_cast<const DenseTable*>(this)->find(key)); }

  // try_emplace finds the key's value or adds a default one; the flag says
  // whether it was added.
  std::pair<V*, bool> try_emplace(const K& key) {
    if (2 * (entries_.size() + 1) > slots_.size()) rehash(slots_.empty() ? 16 : 2 * slots_.size());
    const uint64_t h = Hash{}(key);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    for (;; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) break;
      if (tag(s) == tag_of(h) && entries_[index(s)].first == key) return {&entries_[index(s)].second, false};
    }
    entries_.emplace_back(key, V{});
    slots_[i] = slot(h, entries_.size() - 1);
    return {&entries_.back().second, true};
  }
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
  // A slot is 0 when empty, else the entry's position plus one in the low
  // 32 bits and the upper 32 bits of its key's hash above them.
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }
  static uint32_t tag(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
  static size_t index(uint64_t s) { return static_cast<size_t>(static_cast<uint32_t>(s)) - 1; }
  static uint64_t slot(uint64_t h, size_t position) {
    return (static_cast<uint64_t>(tag_of(h)) << 32) | static_cast<uint64_t>(position + 1);
  }

  void rehash(size_t n) {
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      const uint64_t h = Hash{}(entries_[k].first);
      size_t i = h & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot(h, k);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;
};

}  // namespace orv::engine::rooms
