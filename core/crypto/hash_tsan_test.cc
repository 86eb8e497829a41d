// Digests and MACs keep one context per thread; hashing on many threads at
// once gives every thread the single-threaded answers.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/crypto/hash.h"

namespace orv::crypto {
namespace {

struct Answers {
  Sha256Digest sha256;
  Sha512Digest sha512;
  Sha256Digest hmac256;
  Sha512Digest hmac512;
  bool operator==(const Answers&) const = default;
};

// Inputs vary in length as well as content: i = 1 gives 101 data bytes and a 21-byte key, while i
// = 3 gives 103 data bytes and an empty key, so the empty-key branch of the HMAC code runs too.
Answers compute(size_t i) {
  const Bytes data(100 + i % 7, static_cast<uint8_t>(i));
  const Bytes key(i % 3 == 0 ? 0 : 20 + i % 50, static_cast<uint8_t>(i + 1));
  return Answers{sha256(data), sha512(data), hmac_sha256(key, data), hmac_sha512(key, data)};
}

TEST(HashConcurrencyTest, ThreadsShareNoContext) {
  constexpr size_t kInputs = 40;
  std::vector<Answers> want;
  for (size_t i = 0; i < kInputs; ++i) want.push_back(compute(i));
  // Sized before the threads start, so no element moves while a thread fills its own.
  std::vector<std::vector<Answers>> got(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        got[t].clear();
        // Thread t starts t inputs along, so the threads tend to hash different inputs together;
        // thread 3 wraps from 39 to input 2.
        for (size_t i = 0; i < kInputs; ++i) got[t].push_back(compute((i + t) % kInputs));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < got.size(); ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    for (size_t i = 0; i < kInputs; ++i) EXPECT_TRUE(got[t][i] == want[(i + t) % kInputs]) << "input " << i;
  }
}

}  // namespace
}  // namespace orv::crypto
