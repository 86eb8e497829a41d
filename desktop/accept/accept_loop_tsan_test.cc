// Concurrent starts, stops and engine changes of the desktop's accept loop.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/engine/testing/engine_fixture.h"
#include "desktop/accept/accept_loop.h"
#include "desktop/accept/testing_probe.h"

namespace orv::desktop {
namespace {

TEST(AcceptLoopConcurrencyTest, ConcurrentStartsGiveOneLoopAndRacingStopsLeaveAtMostOne) {
  engine::testing::EngineWorld w;
  w.unlock();
  auto state = new_desktop_state(w.dir.path() + "/config.json", w.dir.path(), std::nullopt, std::nullopt, w.engine);
  testing::Probe probe;
  {
    // Leaving the block joins the jthreads, so all 50 starts have returned before the slot is
    // examined.
    std::vector<std::jthread> starters;
    for (int i = 0; i < 50; ++i) starters.emplace_back([&] { start_accept_loop(*state, probe.parts()); });
  }
  ASSERT_TRUE(probe.wait_accepts(1));
  EXPECT_EQ(state->accept_loop.contents().retired_threads, 0u) << "no second loop was ever made";
  {
    std::vector<std::jthread> racers;
    // By i % 3 this gives 14 stops, 13 starts and 13 engine changes. Their order is open, so
    // nothing is asserted about the slot until after the shutdown.
    for (int i = 0; i < 40; ++i) {
      racers.emplace_back([&, i] {
        switch (i % 3) {
          case 0:
            stop_accept_loop(*state);
            break;
          case 1:
            start_accept_loop(*state, probe.parts());
            break;
          default:
            state->bump(state->engine_changed);
            break;
        }
      });
    }
  }
  // Joins the loops while the probe still exists; it is declared after state and so is destroyed
  // first.
  shutdown_accept_loop(*state);
  EXPECT_FALSE(accept_loop_running(*state));
  conc::MutexLock l(probe.mu);
  EXPECT_FALSE(probe.timed_out);
}

}  // namespace
}  // namespace orv::desktop
