#include "core/base/flat_map.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace orv {
namespace {

using Id = std::array<uint8_t, 16>;

// Ids with a single set byte, at places either side of the eight-byte word
// boundary and with the high bit set or not, plus the all-zero id: exactly
// the pairs a wrong word order or a signed byte comparison would misorder.
std::vector<Id> id_pool() {
  std::vector<Id> ids{Id{}};
  for (size_t at : {0, 6, 7, 8, 9, 15}) {
    for (uint8_t v : {0x01, 0x7F, 0x80, 0xFF}) {
      Id x{};
      x[at] = v;
      ids.push_back(x);
    }
  }
  return ids;
}

TEST(BytewiseLessTest, AgreesWithMemcmp) {
  const auto ids = id_pool();
  const BytewiseLess less;
  for (const Id& a : ids) {
    for (const Id& b : ids) {
      EXPECT_EQ(less(a, b), std::memcmp(a.data(), b.data(), a.size()) < 0);
    }
  }
  // A length that is no multiple of eight compares its tail byte by byte.
  const std::array<uint8_t, 11> x{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  const std::array<uint8_t, 11> y{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
  EXPECT_TRUE(less(y, x));
  EXPECT_FALSE(less(x, y));
  EXPECT_FALSE(less(x, x));
}

// Random inserts, assignments and erasures applied to a FlatMap and to a
// std::map leave both with the same entries in the same order, and every
// search answers alike.
TEST(FlatMapTest, BehavesAsAnOrderedMap) {
  const auto ids = id_pool();
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    FlatMap<Id, std::string, BytewiseLess> flat;
    std::map<Id, std::string> ref;
    for (int step = 0; step < 2'000; ++step) {
      const Id& k = ids[rng() % ids.size()];
      const std::string v = std::to_string(step);
      switch (rng() % 5) {
        case 0:
          EXPECT_EQ(flat.emplace(k, v).second, ref.emplace(k, v).second);
          break;
        case 1:
          EXPECT_EQ(flat.insert_or_assign(k, v).second, ref.insert_or_assign(k, v).second);
          break;
        case 2:
          flat[k] += v;
          ref[k] += v;
          break;
        case 3:
          EXPECT_EQ(flat.erase(k), ref.erase(k));
          break;
        default: {
          auto it = flat.lower_bound(k);
          if (it != flat.end()) flat.erase(it);
          auto jt = ref.lower_bound(k);
          if (jt != ref.end()) ref.erase(jt);
        }
      }
      ASSERT_EQ(flat.size(), ref.size());
      ASSERT_TRUE(std::equal(flat.begin(), flat.end(), ref.begin(), ref.end(),
                             [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }));
      const Id& q = ids[rng() % ids.size()];
      EXPECT_EQ(flat.contains(q), ref.contains(q));
      const auto lb = flat.lower_bound(q);
      const auto rlb = ref.lower_bound(q);
      EXPECT_EQ(lb == flat.end(), rlb == ref.end());
      if (lb != flat.end() && rlb != ref.end()) {
        EXPECT_EQ(lb->first, rlb->first);
      }
      const auto from = flat.begin() + static_cast<ptrdiff_t>(rng() % (flat.size() + 1));
      const auto lbf = flat.lower_bound_from(from, q);
      EXPECT_EQ(lbf, std::max(from, lb)) << "a later start only skips entries before it";
    }
  }
}

}  // namespace
}  // namespace orv
