// Concurrent callers of the relay session cache share one authentication.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/engine/testing/fake_relay.h"
#include "core/engine/testing/forwarding_relay.h"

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

// GatedRelay holds challenge requests until the gate opens, then passes
// them on to the real client.
class GatedRelay final : public testing::ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  RelayResult<relay::AuthChallengeReply> post_auth_challenge(std::stop_token stop,
                                                             const relay::AuthChallengeRequest& r) override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++arrived_;
      cv_.wait(lock, [&] { return open_; });
    }
    return inner_->post_auth_challenge(stop, r);
  }
  int arrived() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrived_;
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

TEST(RelaySessionConcurrencyTest, EightCallersOneExchangeAtTheTestRelay) {
  // A plain pointer: the world owns the decorator, so the client goes before
  // the relay stops and no kept-alive connection holds the stop up.
  GatedRelay* gate = nullptr;
  testing::RelayWorld w([&](std::shared_ptr<relay::RelayApi> inner) {
    auto g = std::make_shared<GatedRelay>(std::move(inner));
    gate = g.get();
    return g;
  });
  w.unlock();
  const identity::IdentityKeys keys = w.with_session([](UnlockedSession& s) { return s.identity().keys.clone(); });
  const Id16 device = w.with_session([](UnlockedSession& s) { return s.identity().device_id; });
  RelaySessionCache& cache = w.engine->session_cache();

  constexpr int kCallers = 8;
  std::vector<std::optional<RelayResult<SessionToken>>> results(kCallers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] { results[i].emplace(cache.relay_session_token({}, keys, device, false)); });
  }
  const bool queued = wait_for([&] { return gate->arrived() == 1 && cache.waiting_callers() == kCallers - 1; });
  gate->open();
  for (auto& t : threads) t.join();
  ASSERT_TRUE(queued);

  EXPECT_EQ(w.requests(test_relay::RouteId::kPostAuthChallenge), 1u);
  EXPECT_EQ(w.requests(test_relay::RouteId::kPostAuthVerify), 1u);
  for (int i = 0; i < kCallers; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].has_value());
    ASSERT_TRUE(results[i]->has_value()) << relay::to_string(results[i]->error());
    EXPECT_EQ(**results[i], **results[0]);
  }
}

}  // namespace
}  // namespace orv::engine
