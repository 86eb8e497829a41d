// Concurrent callers of the relay session cache share one authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "core/engine/relay_session.h"
#include "core/engine/testing/fake_relay.h"

namespace orv::engine {
namespace {

// wait_for spins (yielding) until cond holds or a generous deadline passes.
template <typename F>
bool wait_for(F&& cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RelaySessionConcurrencyTest, EightCallersOneChallengeOneVerify) {
  auto clock = std::make_shared<TestClock>();
  auto relay = std::make_shared<testing::FakeRelay>(*clock);
  RelaySessionCache cache(relay, clock, relay->relay_id());
  identity::IdentitySeed seed;
  std::fill(seed.data(), seed.data() + 32, 3);
  const identity::IdentityKeys keys = *identity::derive_identity_keys(seed);
  const Id16 device{9};

  // Hold the first authentication inside its challenge until every other
  // caller is queued on the slot, so they really do arrive at once.
  relay->close_challenge_gate();
  constexpr int kCallers = 8;
  std::vector<std::optional<RelayResult<SessionToken>>> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { results[i].emplace(cache.relay_session_token({}, keys, device, false)); });
  }
  const bool queued = wait_for([&] {
    return relay->calls("post_auth_challenge") == 1 && cache.waiting_callers() == kCallers - 1;
  });
  relay->open_challenge_gate();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_EQ(relay->calls("post_auth_challenge"), 1u);
  EXPECT_EQ(relay->calls("post_auth_verify"), 1u);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value());
    EXPECT_EQ(**results[i], **results[0]);
  }
}

}  // namespace
}  // namespace orv::engine
