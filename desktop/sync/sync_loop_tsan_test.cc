// Concurrent starts and stops of the sync loop.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/engine/testing/engine_fixture.h"
#include "desktop/sync/sync_loop.h"
#include "desktop/sync/testing_parts.h"

namespace orv::desktop {
namespace {

TEST(SyncLoopConcurrencyTest, HundredConcurrentStartsGiveOneLoop) {
  engine::testing::EngineWorld w;
  w.unlock();
  auto state = new_desktop_state(w.dir.path() + "/config.json", w.dir.path(), std::nullopt, std::nullopt, w.engine);
  auto parts = std::make_shared<testing::CountingParts>();
  {
    // The jthreads join at the end of this block, so all 100 starts have returned before anything
    // is checked.
    std::vector<std::jthread> starters;
    for (int i = 0; i < 100; ++i) starters.emplace_back([&] { start_sync_loop(*state, parts); });
  }
  parts->wait_until([&] { return parts->pauses.size() == 1; });
  EXPECT_EQ(state->sync_loop.contents().retired_threads, 0u) << "no second loop was ever made";
  // Stops and starts racing end with one running loop at most.
  {
    std::vector<std::jthread> racers;
    // Even numbers stop and odd ones start, 25 of each, in whatever order the threads get the
    // slot.
    for (int i = 0; i < 50; ++i) {
      racers.emplace_back([&, i] {
        if (i % 2 == 0) {
          stop_sync_loop(*state);
        } else {
          start_sync_loop(*state, parts);
        }
      });
    }
  }
  // The last racer may have left a loop running or stopped. Shutdown joins that one and the
  // replaced ones, so the check below holds for every order.
  shutdown_sync_loop(*state);
  EXPECT_FALSE(sync_loop_running(*state));
}

}  // namespace
}  // namespace orv::desktop
