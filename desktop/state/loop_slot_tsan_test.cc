// The loop slot under racing starts and stops, with real loop threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "desktop/state/loop_slot.h"
#include "desktop/state/testing/loop_bodies.h"

namespace orv::desktop {
namespace {

TEST(LoopSlotConcurrency, KeepsAtMostOneLoopUnderRacingStartsAndStops) {
  testing::LoopBodies loops;  // outlives the slot, whose threads run its bodies
  LoopSlot slot;
  std::atomic<int> started{0};
  {
    std::vector<std::jthread> racers;
    for (int i = 0; i < 40; ++i) {
      racers.emplace_back([&, i] {
        if (i % 4 == 3) {
          slot.stop();
        } else if (slot.start(loops.body(i))) {
          started.fetch_add(1);
        }
      });
    }
  }
  const int before = started.load();
  EXPECT_GE(before, 1);
  EXPECT_LE(before, 11) << "at most the first start and one after each stop";
  const bool again = slot.start(loops.body(40));
  EXPECT_FALSE(slot.start(loops.body(41))) << "a loop runs now";
  slot.shutdown();
  EXPECT_EQ(loops.begun(), again ? before + 1 : before) << "every start that said so ran one loop, no other";
}

}  // namespace
}  // namespace orv::desktop
