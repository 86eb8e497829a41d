// Two flushes at once over one call state while actions keep arriving:
// every action is carried out exactly once.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/engine/conversations/calls/call_flush.h"
#include "core/engine/testing/traffic_world.h"

namespace orv::engine {
namespace {

using testing::TrafficWorld;

TEST(CallFlushConcurrencyTest, ConcurrentFlushesCarryOutEachActionOnce) {
  constexpr uint64_t kActions = 200;
  TrafficWorld w;
  w.calls->start_call(Id16{0xca});
  // The doubles never touch the session, so the flushes may share it
  // without the session lock, as the media session's flush does.
  UnlockedSession* session = w.with_session([](UnlockedSession& s) { return &s; });

  std::atomic<bool> producing{true};
  std::thread producer([&] {
    for (uint64_t n = 0; n < kActions; ++n) w.calls->queue(call_action::SubscribeSlot{n});
    producing.store(false, std::memory_order_release);
  });
  auto flusher = [&] {
    for (;;) {
      const bool last_round = !producing.load(std::memory_order_acquire);
      flush_call_actions(*w.engine, *session);
      if (last_round) return;
      std::this_thread::yield();
    }
  };
  std::thread a(flusher);
  std::thread b(flusher);
  producer.join();
  a.join();
  b.join();

  EXPECT_EQ(w.calls->queued(), 0u);
  std::map<std::string, int> sent;
  for (const std::string& line : w.log->lines()) ++sent[line];
  EXPECT_EQ(sent.size(), 3 * kActions);
  for (const auto& [line, count] : sent) EXPECT_EQ(count, 1) << line;
}

}  // namespace
}  // namespace orv::engine
