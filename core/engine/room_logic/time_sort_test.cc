// The list's time sort against a plain stable sort, on key sets chosen for
// the radix sort's edges: one digit or several, counters that take no bits
// or all of them, and spreads too wide for one word, where it must fall back.
#include "core/engine/room_logic/time_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace orv::engine::rooms {
namespace {

constexpr uint64_t kWallMax = std::numeric_limits<uint64_t>::max();
constexpr uint32_t kCounterMax = std::numeric_limits<uint32_t>::max();

// order_of writes keys as "wall.counter#row", so a difference shows which
// rows moved.
std::string order_of(const std::vector<TimeKey>& keys) {
  std::string s;
  for (const TimeKey& k : keys) {
    s += std::to_string(k.wall_ms) + "." + std::to_string(k.counter) + "#" + std::to_string(k.row) +
         " ";
  }
  return s;
}

// drawn_keys is n keys with rows 0..n-1, walls and counters drawn from the
// given sets: few distinct values, so equal times are common.
std::vector<TimeKey> drawn_keys(size_t n, const std::vector<uint64_t>& walls,
                                const std::vector<uint32_t>& counters, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<TimeKey> keys;
  for (size_t i = 0; i < n; ++i) {
    keys.push_back(TimeKey{walls[rng() % walls.size()], counters[rng() % counters.size()],
                           static_cast<uint32_t>(i)});
  }
  return keys;
}

TEST(TimeSort, OrdersAsAStableSortByWallThenCounter) {
  const uint64_t now = 1'700'000'000'000;
  std::vector<uint64_t> spread;  // walls over 40 bits: several digits
  std::mt19937_64 rng(5);
  for (int i = 0; i < 300; ++i) spread.push_back(now + rng() % (uint64_t{1} << 40));
  struct Case {
    const char* why;
    std::vector<TimeKey> keys;
  };
  const std::vector<Case> cases = {
      {"no keys", {}},
      {"one key", {TimeKey{now, 3, 0}}},
      {"all in one millisecond at one counter keep their order", drawn_keys(50, {now}, {0}, 1)},
      {"one wall, counters alone decide", drawn_keys(200, {now}, {0, 1, 2, 7}, 2)},
      {"counters all zero take no bits", drawn_keys(200, {now, now + 1, now + 90}, {0}, 3)},
      {"walls over several digits", drawn_keys(5000, spread, {0, 1, 2}, 4)},
      {"the largest counter takes all 32 bits",
       drawn_keys(500, {now, now + 5, now + 3000}, {0, kCounterMax, 9}, 5)},
      {"the widest wall spread alone still fits", drawn_keys(300, {0, kWallMax, now}, {0}, 6)},
      {"a spread and counters too wide for one word fall back",
       drawn_keys(300, {0, kWallMax, now}, {0, 1, kCounterMax}, 7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<TimeKey> want = c.keys;
    std::stable_sort(want.begin(), want.end(), [](const TimeKey& a, const TimeKey& b) {
      return std::tie(a.wall_ms, a.counter) < std::tie(b.wall_ms, b.counter);
    });
    std::vector<TimeKey> got = c.keys;
    sort_by_time(got);
    EXPECT_EQ(order_of(got), order_of(want));
  }
}

}  // namespace
}  // namespace orv::engine::rooms
