// The loop slot with real threads whose bodies the test ends: one loop at a
// time, a stopped loop and a loop that ended replaced, nothing after
// shutdown.
#include "desktop/state/loop_slot.h"

#include <gtest/gtest.h>

#include "desktop/state/testing/loop_bodies.h"

namespace orv::desktop {
namespace {

using testing::LoopBodies;

TEST(LoopSlot, KeepsOneLoop) {
  LoopBodies loops;  // outlives the slot, whose threads run its bodies
  LoopSlot slot;
  EXPECT_TRUE(slot.start(loops.body(0)));
  EXPECT_FALSE(slot.start(loops.body(1))) << "one loop runs";
  slot.stop();
  EXPECT_TRUE(loops.token(0).stop_requested());
  EXPECT_TRUE(slot.start(loops.body(1))) << "a stopped loop is replaced";
  EXPECT_TRUE(loops.token(0).stop_requested()) << "the replaced loop stays told to end";
  EXPECT_FALSE(loops.token(1).stop_requested()) << "the new loop has a stop of its own";

  const auto alive = slot.alive_mark();
  loops.end(1);
  while (alive->load()) alive->wait(true);
  EXPECT_TRUE(slot.start(loops.body(2))) << "a loop that ended is replaced";
  (void)loops.token(2);
  EXPECT_EQ(loops.begun(), 3);

  slot.shutdown();
  EXPECT_FALSE(slot.start(loops.body(3))) << "no start after shutdown";
  const LoopSlot::Contents left = slot.contents();
  EXPECT_FALSE(left.has_thread);
  EXPECT_EQ(left.retired_threads, 0u) << "shutdown joined every thread";
  EXPECT_EQ(loops.begun(), 3);
}

}  // namespace
}  // namespace orv::desktop
