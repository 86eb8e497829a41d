// The owner's commands hold the session lock across their relay exchange.
#include "desktop/commands/admin/admin_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/relay/records_error.h"
#include "core/relay/records_groups.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the world and its expected errors
using test_relay::FaultMode;
using test_relay::RouteId;

TEST(Admin, TheSessionLockIsHeldAcrossTheExchange) {
  AdminWorld world;
  engine::Engine& engine = *world.owner.w.engine();
  world.relay->set_fault(RouteId::kGetAdminStats, FaultMode::held().for_times(1));
  auto stats = world.owner.start("admin_stats");
  ASSERT_TRUE(world.relay->wait_until_held(RouteId::kGetAdminStats, 1));

  // Work on the account that starts now waits for the lock until the held
  // reply is let go.
  auto identities = world.owner.start("list_identities");
  // (Had the lock been let go, the listing would answer instead of waiting.)
  while (engine.session_lock_waiters() == 0 && !identities->arrived()) std::this_thread::yield();
  EXPECT_FALSE(identities->arrived());
  EXPECT_FALSE(stats->arrived());
  world.relay->release_held(RouteId::kGetAdminStats);

  EXPECT_EQ(text_of(stats->wait()).rfind("ok {\"relayVersion\":", 0), 0u);
  EXPECT_EQ(text_of(identities->wait()).rfind("ok [{", 0), 0u);
  EXPECT_EQ(engine.session_lock_waiters(), 0u);
}

}  // namespace
}  // namespace orv::desktop
