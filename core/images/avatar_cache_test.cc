/*
 * Checks the cache's bound, its eviction order and its matching of keys from a single thread.
 * Small made-up keys and two-byte values stand for real hashes and PNGs, as the cache does not
 * check that they belong together.
 */
#include "core/images/avatar_cache.h"

#include <gtest/gtest.h>


namespace orv::images {
namespace {

// Spreads n over two bytes, so numbers above 255 stay distinct: 300 gives 44 and 1, while 44 gives
// 44 and 0.
AvatarKey key(uint8_t identity, uint16_t n) {
  AvatarKey k;
  k.identity[0] = identity;
  k.hash[0] = static_cast<uint8_t>(n);
  k.hash[1] = static_cast<uint8_t>(n >> 8);
  return k;
}

Bytes bytes_for(uint16_t n) { return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)}; }

TEST(AvatarCache, Holds256AndEvictsTheOldestInserted) {
  AvatarCache cache;
  for (uint16_t i = 0; i < 256; ++i) cache.insert(key(1, i), bytes_for(i));
  EXPECT_EQ(cache.size(), 256u);
  // Reading the first entry does not make it younger.
  EXPECT_EQ(cache.get(key(1, 0)), bytes_for(0));
  // The 257th key forces one eviction, which must hit entry 0 even though it was just read.
  cache.insert(key(1, 256), bytes_for(256));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_FALSE(cache.get(key(1, 0)).has_value()) << "the first inserted left, though read last";
  EXPECT_EQ(cache.get(key(1, 1)), bytes_for(1));
  EXPECT_EQ(cache.get(key(1, 256)), bytes_for(256));
}

TEST(AvatarCache, AKeyHeldKeepsItsBytesAndPlace) {
  AvatarCache cache;
  cache.insert(key(1, 0), bytes_for(0));
  cache.insert(key(1, 0), bytes_for(99));
  EXPECT_EQ(cache.get(key(1, 0)), bytes_for(0)) << "the first insertion wins";
  // Adds 255 keys to the one held, which fills the cache to exactly 256 with key 0 still the
  // oldest.
  for (uint16_t i = 1; i < 256; ++i) cache.insert(key(1, i), bytes_for(i));
  cache.insert(key(1, 0), bytes_for(0));  // no refresh of its place
  // Had the repeated insertion moved key 0 to the back, key 1 would leave here instead.
  cache.insert(key(1, 300), bytes_for(300));
  EXPECT_FALSE(cache.get(key(1, 0)).has_value());
}

TEST(AvatarCache, KeysCompareBothHalves) {
  AvatarCache cache;
  cache.insert(key(1, 7), bytes_for(1));
  // The lookups change one half of the key at a time, so a comparison that ignored either half
  // would find the entry.
  EXPECT_FALSE(cache.get(key(2, 7)).has_value()) << "same hash, other identity";
  EXPECT_FALSE(cache.get(key(1, 8)).has_value()) << "same identity, other hash";
}

TEST(AvatarCache, ForgetRemovesOneIdentityFromBothMembers) {
  AvatarCache cache;
  for (uint16_t i = 0; i < 10; ++i) cache.insert(key(1, i), bytes_for(i));
  // 10 + 246 entries fill the cache exactly, with identity 1 at the front of the queue.
  for (uint16_t i = 0; i < 246; ++i) cache.insert(key(2, i), bytes_for(i));
  cache.forget(key(1, 0).identity);
  EXPECT_EQ(cache.size(), 246u);
  // Had the forgotten keys stayed in the order queue, these ten insertions
  // would pop them and leave the cache over its bound or evict too little.
  for (uint16_t i = 0; i < 10; ++i) cache.insert(key(3, i), bytes_for(i));
  EXPECT_EQ(cache.size(), 256u);
  EXPECT_EQ(cache.get(key(2, 0)), bytes_for(0));
  // With identity 1 gone from the queue, key (2, 0) is the oldest and must be the one to leave.
  cache.insert(key(3, 10), bytes_for(10));
  EXPECT_FALSE(cache.get(key(2, 0)).has_value());
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
}  // namespace orv::images
