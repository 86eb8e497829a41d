#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/images/avatar_cache.h"

namespace orv::images {
namespace {

AvatarKey key(uint8_t identity, uint16_t n) {
  AvatarKey k;
  k.identity[0] = identity;
  k.hash[0] = static_cast<uint8_t>(n);
  k.hash[1] = static_cast<uint8_t>(n >> 8);
  return k;
}

Bytes bytes_for(uint16_t n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }

// Four threads insert, read and forget at once; the bound holds and no
// entry is lost from one member but not the other.
TEST(AvatarCache, ConcurrentUseKeepsTheBound) {
  AvatarCache cache;
  std::vector<std::thread> threads;
  for (uint8_t t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (uint16_t i = 0; i < 200; ++i) {
        cache.insert(key(t, i), bytes_for(i));
        (void)cache.get(key(t, static_cast<uint16_t>(i / 2)));
        if (i % 50 == 49) cache.forget(key(static_cast<uint8_t>((t + 1) % 4), 0).identity);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(cache.size(), 256u);
  // The order queue must still match the map: filling up evicts exactly
  // what is needed, so the cache ends at its bound.
  for (uint16_t i = 0; i < 300; ++i) cache.insert(key(9, i), bytes_for(i));
  EXPECT_EQ(cache.size(), 256u);
}

}  // namespace
}  // namespace orv::images
