// Senders on one client from several threads at once: every frame arrives
// whole and each thread's frames in the order it sent them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "core/calls/sfu_client.h"
#include "core/crypto/ed25519.h"
#include "core/records/signed.h"
#include "test-sfu/test_sfu.h"

namespace orv::test_sfu {
namespace {

TEST(SfuClientConcurrency, ConcurrentSubscribesArriveWholeAndInPerThreadOrder) {
  crypto::Ed25519Seed seed;
  for (size_t i = 0; i < seed.size(); ++i) seed.data()[i] = 3;
  const auto relay = crypto::Ed25519KeyPair::from_seed(seed);
  Options o;
  o.relay_id = relay.public_key();
  auto sfu = TestSfu::start(o);
  ASSERT_TRUE(sfu) << (sfu ? "" : sfu.error());

  records::RoomToken t;
  t.relay_id = relay.public_key();
  t.room = records::Id16{9};
  t.slot = 1;
  t.value_5 = UINT64_MAX;
  auto client = calls::connect_sfu((*sfu)->addr(), (*sfu)->cert_der(),
                                   records::sign_record(records::label::kRoomToken, t, relay), {});
  ASSERT_TRUE(client) << calls::to_string(client.error());

  constexpr uint64_t kPerThread = 1000;
  // Thread k sends slots k*1'000'000 + 0..999, so the log tells who sent
  // what and in which order.
  std::vector<std::thread> senders;
  for (uint64_t k = 1; k <= 2; ++k) {
    senders.emplace_back([&, k] {
      for (uint64_t i = 0; i < kPerThread; ++i) {
        EXPECT_TRUE((*client)->subscribe(k * 1'000'000 + i, records::MediaKind::kKind1));
      }
    });
  }
  for (auto& s : senders) s.join();

  ASSERT_TRUE(
      (*sfu)->wait_for([&](const TestSfu& s) { return s.log().size() == 1 + 2 * kPerThread; }));
  std::map<uint64_t, uint64_t> next;  // thread -> next index expected
  const auto log = (*sfu)->log();
  for (size_t n = 1; n < log.size(); ++n) {
    std::istringstream in(log[n]);
    std::string word;
    uint64_t slot = 0;
    uint32_t kind = 0;
    uint32_t option = 0;
    in >> word >> slot >> kind >> option;
    ASSERT_EQ(word, "subscribe") << log[n];
    ASSERT_EQ(kind, 1u);
    ASSERT_EQ(option, 0u);
    const uint64_t k = slot / 1'000'000;
    ASSERT_EQ(slot % 1'000'000, next[k]) << "thread " << k << " out of order";
    ++next[k];
  }
  EXPECT_EQ(next[1], kPerThread);
  EXPECT_EQ(next[2], kPerThread);
}

}  // namespace
}  // namespace orv::test_sfu
