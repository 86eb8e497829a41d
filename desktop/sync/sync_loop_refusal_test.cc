// A device the relay refuses for good: the loop's first pass after another
// device revoked this one locks the engine, tells the page why and ends.
#include <gtest/gtest.h>

#include "core/engine/state/devices/device_ops.h"
#include "core/engine/testing/accounts_world.h"
#include "desktop/sync/sync_loop.h"

namespace orv::desktop {
namespace {

using engine::testing::AccountsWorld;
using engine::testing::pw;

TEST(SyncLoopRefusalTest, ARevokedDeviceIsLockedAndThePageTold) {
  AccountsWorld w;
  auto a = w.install();
  auto acc = engine::testing::sign_up_ok(*a, "alice", "alice");
  auto b = w.install();
  auto b_session = engine::sign_in_account(*b->engine, "alice", pw(acc.password));
  ASSERT_TRUE(b_session.has_value());
  ASSERT_TRUE(engine::revoke_device(*a->engine, records::hex16_string(b_session->device)).has_value());

  SharedState state = new_desktop_state(b->path() + "/config.json", b->path(), std::nullopt, std::nullopt, b->engine);
  auto page = state->page_events.subscribe();
  start_sync_loop(*state);
  auto told = page.recv();
  ASSERT_TRUE(told);
  ASSERT_EQ(told->index(), 0u) << "not lagged";
  EXPECT_EQ(std::get<0>(*told), PageEvent{SessionRefused{"relay_device_revoked"}});
  EXPECT_TRUE(std::holds_alternative<engine::Locked>(b->engine->status())) << "nothing stays unlocked";
  shutdown_sync_loop(*state);
}

}  // namespace
}  // namespace orv::desktop
