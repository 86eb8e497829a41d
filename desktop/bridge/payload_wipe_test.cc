// The payload of a command that carries a password is zero once the
// command's task is over, watched through the global allocator.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/bridge/bridge.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"
#include "testing/free_probe.h"

namespace orv::desktop::bridge {
namespace {

using desktop::testing::config_for;
using desktop::testing::kIdA;
using desktop::testing::kUrlA;
using desktop::testing::StateWorld;

TEST(PayloadWipe, UnlockPasswordIsZeroAfterItsTask) {
  StateWorld w;
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  w.create_vault();
  auto tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  std::optional<Bridge> bridge(std::in_place, w.state, tasks, nullptr, nullptr, nullptr);

  // Longer than a string's inline buffer, so the text lives in one heap
  // block that every move of the payload hands on.
  Payload payload(R"({"password":"a password long enough for the heap"})");
  ASSERT_GT(payload.text().size(), 32u);
  const void* block = payload.storage();
  orv::testing::clear_free_watches();
  orv::testing::FreeWatch& watched = orv::testing::watch_free(block, payload.text().size());

  const Reply r = bridge->invoke("unlock_vault", std::move(payload));
  EXPECT_FALSE(r.resolved);
  EXPECT_NE(r.json.find("\"kind\":\"wrong_password\""), std::string::npos) << r.json;

  // The task drops the payload after it answered; joining the pool's
  // workers waits for that.
  bridge.reset();
  tasks.reset();
  EXPECT_TRUE(watched.freed.load());
  EXPECT_TRUE(watched.zero_when_freed.load());
  orv::testing::clear_free_watches();
}

}  // namespace
}  // namespace orv::desktop::bridge
