#include "core/engine/room_logic/time_sort.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

namespace orv::engine::rooms {

// Where the spread of the wall times and the bits of the counters fit one
// 64-bit word together, as in any room's lifetime but one that spans
// millions of years or counters near their limit, the keys are radix sorted
// on that word, least significant digit first: a few passes over the keys
// and no comparisons. Otherwise a stable comparison sort.
void sort_by_time(std::vector<TimeKey>& keys) {
  if (keys.size() < 2) return;
  uint64_t low = UINT64_MAX, high = 0;
  uint32_t counters = 0;
  for (const TimeKey& k : keys) {
    low = std::min(low, k.wall_ms);
    high = std::max(high, k.wall_ms);
    counters |= k.counter;
  }
  const int counter_bits = counters == 0 ? 0 : 32 - __builtin_clz(counters);
  const int wall_bits = high == low ? 0 : 64 - __builtin_clzll(high - low);
  if (wall_bits + counter_bits > 64) {
    std::stable_sort(keys.begin(), keys.end(), [](const TimeKey& a, const TimeKey& b) {
      return std::tie(a.wall_ms, a.counter) < std::tie(b.wall_ms, b.counter);
    });
    return;
  }
  struct Item {
    uint64_t word;
    uint32_t row;
  };
  std::vector<Item> from(keys.size()), to(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    from[i] = Item{((keys[i].wall_ms - low) << counter_bits) | keys[i].counter, keys[i].row};
  }
  constexpr int kDigitBits = 11;
  constexpr size_t kDigits = size_t{1} << kDigitBits;
  const int bits = wall_bits + counter_bits;
  for (int shift = 0; shift < bits; shift += kDigitBits) {
    std::array<uint32_t, kDigits> count{};
    for (const Item& x : from) ++count[(x.word >> shift) & (kDigits - 1)];
    uint32_t at = 0;
    for (uint32_t& c : count) at += std::exchange(c, at);
    for (const Item& x : from) to[count[(x.word >> shift) & (kDigits - 1)]++] = x;
    from.swap(to);
  }
  const uint64_t counter_mask = counter_bits == 0 ? 0 : (uint64_t{1} << counter_bits) - 1;
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i] = TimeKey{(from[i].word >> counter_bits) + low,
                      static_cast<uint32_t>(from[i].word & counter_mask), from[i].row};
  }
}

}  // namespace orv::engine::rooms
