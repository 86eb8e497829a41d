// The loop's default parts run the engine's mailbox pass: a message waiting
// on the test relay reaches the engine's subscribers on the first cycle.
#include <gtest/gtest.h>

#include "core/engine/testing/mailbox_world.h"
#include "desktop/sync/sync_loop.h"

namespace orv::desktop {
namespace {

TEST(SyncLoopPassTest, TheFirstCycleRunsTheMailboxPass) {
  engine::testing::MailboxWorld w;
  w.fakes->handled_events = [](const envelope::EnvelopeBody&) {
    return std::vector<engine::EngineEvent>{engine::event::RoomChanged{engine::Id16{0x31}}};
  };
  envelope::payload::DirectOp op;
  w.me->inject(w.peer->seal(*w.me, op));
  SharedState state = new_desktop_state(w.me->engine().config().data_dir + "/config.json",
                                        w.me->engine().config().data_dir, std::nullopt, std::nullopt,
                                        w.me->engine_handle(), {});
  auto sub = engine::subscribe_engine_events(w.me->engine());

  start_sync_loop(*state);
  auto got = sub.recv();
  shutdown_sync_loop(*state);

  ASSERT_TRUE(got);
  ASSERT_EQ(got->index(), 0u);
  EXPECT_TRUE(std::holds_alternative<engine::event::RoomChanged>(std::get<0>(*got)));
  // The pass acknowledges before it emits.
  EXPECT_TRUE(w.me->waiting().empty());
}

}  // namespace
}  // namespace orv::desktop
