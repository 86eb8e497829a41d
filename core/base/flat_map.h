// FlatMap: an ordered map kept as one sorted vector of (key, value) pairs,
// and BytewiseLess, the byte order of fixed-size byte arrays.
//
// A lookup is a binary search over contiguous memory. For the small tables
// that are read on every permission question (a few hundred entries) that
// costs a fraction of a node-based map's pointer chase. Inserting or erasing
// moves the entries behind the position, so it suits tables that stay small
// and are read far more often than changed.
//
// Unlike std::map, any insertion or erasure invalidates every iterator and
// reference into the map. Keys are reachable through iterators but must not
// be changed there: the order is what every search relies on.
//
// Not synchronised: concurrent readers are safe, a writer needs exclusive
// access, as with the standard containers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <tuple>
#include <utility>
#include <vector>

namespace orv {

// BytewiseLess orders byte arrays as memcmp does (first byte most
// significant, bytes unsigned), comparing eight bytes at a time as one
// big-endian word instead of calling memcmp for every comparison.
struct BytewiseLess {
  template <size_t N>
  bool operator()(const std::array<uint8_t, N>& a, const std::array<uint8_t, N>& b) const {
    size_t i = 0;
    for (; i + 8 <= N; i += 8) {
      const uint64_t x = word(a.data() + i);
      const uint64_t y = word(b.data() + i);
      if (x != y) return x < y;
    }
    for (; i < N; ++i) {
      if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
  }

 private:
  static uint64_t word(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    return v;
  }
};

template <typename K, typename V, typename Less = std::less<K>>
class FlatMap {
 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  // lower_bound: the first entry whose key is not less than `k`.
  iterator lower_bound(const K& k) { return std::lower_bound(items_.begin(), items_.end(), k, KeyLess{}); }
  const_iterator lower_bound(const K& k) const {
    return std::lower_bound(items_.begin(), items_.end(), k, KeyLess{});
  }
  // lower_bound_from searches only [from, end): a caller looking up keys in
  // ascending order starts each search where the previous one ended.
  const_iterator lower_bound_from(const_iterator from, const K& k) const {
    return std::lower_bound(from, items_.end(), k, KeyLess{});
  }
  iterator find(const K& k) {
    auto it = lower_bound(k);
    return it != items_.end() && !Less{}(k, it->first) ? it : items_.end();
  }
  const_iterator find(const K& k) const {
    auto it = lower_bound(k);
    return it != items_.end() && !Less{}(k, it->first) ? it : items_.end();
  }
  bool contains(const K& k) const { return find(k) != end(); }
  size_t count(const K& k) const { return contains(k) ? 1 : 0; }

  // emplace inserts (k, V(args...)) unless `k` is present; the bool says
  // whether it inserted. The present value is left alone.
  template <typename... A>
  std::pair<iterator, bool> emplace(const K& k, A&&... args) {
    auto it = lower_bound(k);
    if (it != items_.end() && !Less{}(k, it->first)) return {it, false};
    return {items_.emplace(it, std::piecewise_construct, std::forward_as_tuple(k),
                           std::forward_as_tuple(std::forward<A>(args)...)),
            true};
  }
  // insert_or_assign stores `v` under `k`, replacing a present value. Keys
  // arriving in ascending order are appended without a search.
  std::pair<iterator, bool> insert_or_assign(const K& k, V v) {
    if (items_.empty() || Less{}(items_.back().first, k)) {
      items_.emplace_back(k, std::move(v));
      return {std::prev(items_.end()), true};
    }
    auto [it, inserted] = emplace(k, std::move(v));
    if (!inserted) it->second = std::move(v);
    return {it, inserted};
  }
  V& operator[](const K& k) { return emplace(k).first->second; }

  iterator erase(const_iterator pos) { return items_.erase(pos); }
  iterator erase(const_iterator first, const_iterator last) { return items_.erase(first, last); }
  size_t erase(const K& k) {
    auto it = find(k);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }

  bool operator==(const FlatMap&) const = default;

 private:
  struct KeyLess {
    bool operator()(const value_type& e, const K& k) const { return Less{}(e.first, k); }
  };
  std::vector<value_type> items_;
};

}  // namespace orv
