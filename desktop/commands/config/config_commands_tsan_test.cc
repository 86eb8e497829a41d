#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/concurrency/task_pool.h"
#include "core/concurrency/watch.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::config_for;
using testing::kIdA;
using testing::kIdB;
using testing::kUrlA;
using testing::kUrlB;
using testing::StateWorld;

// A long sign-in holds the engine's session lock. A relay change waits for
// it (its account rule asks the engine's status) while holding both desktop
// locks; commands that arrive meanwhile wait for the desktop locks. When
// the sign-in ends, everything finishes, and the late commands see the new
// engine and configuration: nothing deadlocks, nobody sees a half change.
TEST(SaveConfigConcurrency, WaitsBehindALongSignIn) {
  StateWorld w;
  ASSERT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
  EngineHandle first = w.engine();

  constexpr int kReaders = 8;
  conc::Watch<int> finished{0};
  std::atomic<int> count{0};
  auto done = [&] { finished.set(count.fetch_add(1) + 1); };
  Result<void, AppError> saved = Err(not_configured_error());
  std::vector<EngineHandle> seen(kReaders);
  std::string config_reply;
  // Declared after everything its tasks touch, so that it joins them first.
  conc::TaskPool pool({.threads = 2, .max_threads = 32});

  engine::SessionGuard sign_in = first->lock_session();
  ASSERT_TRUE(pool.submit([&] {
    saved = save_config(*w.state, config_for(kUrlB, kIdB));
    done();
  }));
  // The save is inside the account rule, both desktop locks held.
  while (first->session_lock_waiters() != 1) std::this_thread::yield();

  for (int i = 0; i < kReaders; ++i) {
    ASSERT_TRUE(pool.submit([&, i] {
      auto e = current_engine(*w.state);
      if (e) seen[i] = *e;
      done();
    }));
  }
  ASSERT_TRUE(pool.submit([&] {
    config_reply = get_config(*w.state);
    done();
  }));

  // Nothing has finished: the save waits on the session lock, the rest on
  // the save.
  EXPECT_EQ(count.load(), 0);
  sign_in.release();

  auto watch = finished.observe();
  while (count.load() < kReaders + 2) {
    ASSERT_TRUE(watch.wait_changed(conc::deadline_after(120s)).has_value()) << "commands did not finish";
  }
  ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
  EngineHandle second = w.engine();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(seen[i], second) << i;
  EXPECT_EQ(config_reply, config_json(config_for(kUrlB, kIdB)));
}

}  // namespace
}  // namespace orv::desktop
