// The desktop's accept loop over a real engine (an unlocked session on real
// files) with probe parts: one loop per state, stop and restart, a change
// of engine during the wait, and the loop ending by itself.
#include "desktop/accept/accept_loop.h"

#include <gtest/gtest.h>

#include "core/engine/testing/engine_fixture.h"
#include "desktop/accept/testing_probe.h"

namespace orv::desktop {
namespace {

using testing::Probe;

// An unlocked engine, a probe and a desktop state over them. Loop threads use the probe through
// the pointer its parts capture, so the destructor joins them in its body, before any member is
// destroyed. Tests that called join_all shut down twice, so shutdown must bear repeating.
struct AcceptWorld {
  AcceptWorld() {
    w.unlock();
    state = new_desktop_state(w.dir.path() + "/config.json", w.dir.path(), std::nullopt, std::nullopt, w.engine);
  }
  ~AcceptWorld() { shutdown_accept_loop(*state); }
  // The mark is shared, so a test can keep it after its loop is replaced. Comparing two of these
  // pointers tells whether the loop is still the same one.
  std::shared_ptr<std::atomic<bool>> alive() { return state->accept_loop.alive_mark(); }
  // join_all ends every loop and waits for them (the probe's own limit
  // bounds each wait).
  void join_all() { shutdown_accept_loop(*state); }
  void replace_engine(EngineHandle e) {
    {
      conc::WriteLock l(state->engine_mu);
      state->engine = std::move(e);
    }
    // Bumped only after the new handle is stored; a loop woken earlier could read the old engine
    // and go back to waiting on it.
    state->bump(state->engine_changed);
  }

  engine::testing::EngineWorld w;
  Probe probe;
  SharedState state;
};

TEST(DesktopAcceptLoop, TwoStartsGiveOneLoopAndAStopThenAStartANewOne) {
  AcceptWorld a;
  start_accept_loop(*a.state, a.probe.parts());
  // Accept calls are counted over all loops, so wait_accepts(2) further down means the second loop
  // has reached its accept.
  ASSERT_TRUE(a.probe.wait_accepts(1));
  auto first = a.alive();
  start_accept_loop(*a.state, a.probe.parts());
  EXPECT_EQ(a.alive(), first) << "the running loop is kept";
  EXPECT_TRUE(accept_loop_running(*a.state));

  stop_accept_loop(*a.state);
  EXPECT_FALSE(accept_loop_running(*a.state));
  EXPECT_TRUE(a.state->accept_loop.contents().has_source) << "the stopped source stays in the slot";
  start_accept_loop(*a.state, a.probe.parts());
  ASSERT_TRUE(a.probe.wait_accepts(2));
  EXPECT_NE(a.alive(), first);
  EXPECT_TRUE(accept_loop_running(*a.state));
  // Joined before the probe is read, so no loop can still add to its lists.
  a.join_all();
  EXPECT_FALSE(first->load());
  EXPECT_FALSE(accept_loop_running(*a.state));
  conc::MutexLock l(a.probe.mu);
  EXPECT_EQ(a.probe.engines.size(), 2u);
  EXPECT_FALSE(a.probe.timed_out);
  EXPECT_TRUE(a.probe.waits.empty()) << "no accept failed, so no back-off";
}

TEST(DesktopAcceptLoop, ANewEngineEndsTheWaitAndTheNextRoundUsesIt) {
  AcceptWorld a;
  engine::testing::EngineWorld other;
  other.unlock();
  start_accept_loop(*a.state, a.probe.parts());
  ASSERT_TRUE(a.probe.wait_accepts(1));
  // The bump makes the probe's accept return kEngineChanged; the loop then asks for the current
  // engine again and gets the other one.
  a.replace_engine(other.engine);
  ASSERT_TRUE(a.probe.wait_accepts(2));
  a.join_all();
  conc::MutexLock l(a.probe.mu);
  ASSERT_EQ(a.probe.engines.size(), 2u);
  EXPECT_EQ(a.probe.engines[0], a.w.engine.get());
  EXPECT_EQ(a.probe.engines[1], other.engine.get());
  EXPECT_TRUE(a.probe.waits.empty()) << "no back-off after an engine change";
  EXPECT_FALSE(a.probe.timed_out);
}

TEST(DesktopAcceptLoop, TheLoopEndsByItself) {
  struct Case {
    const char* why;
    bool engine;
    bool running;
    bool fail;
    size_t want_accepts;
  };
  const Case cases[] = {
      {"no engine", false, true, false, 0},
      {"no endpoint running", true, false, false, 0},
      {"an accept failed and the back-off was cut short", true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    AcceptWorld a;
    // Replaced before the start, so the loop's first look already finds no engine and accept is
    // never called.
    if (!c.engine) a.replace_engine(nullptr);
    AcceptParts parts = a.probe.parts();
    if (!c.running) parts.running = [](engine::Engine&) { return false; };
    {
      conc::MutexLock l(a.probe.mu);
      a.probe.fail_accepts = c.fail;
    }
    start_accept_loop(*a.state, parts);
    auto alive = a.alive();
    // The loop ends without any stop; waiting for its end waits for
    // nothing else.
    while (alive->load()) alive->wait(true);
    EXPECT_FALSE(alive->load());
    EXPECT_FALSE(accept_loop_running(*a.state));
    conc::MutexLock l(a.probe.mu);
    EXPECT_EQ(a.probe.engines.size(), c.want_accepts);
    // The failed accept asks for a 250 ms back-off once; the probe records it and returns false,
    // which ends the loop before a second accept.
    EXPECT_EQ(a.probe.waits, c.fail ? std::vector<uint32_t>{250} : std::vector<uint32_t>{});
  }
}

// Unlike a stop, a shutdown is final: the later start must not even create a thread.
TEST(DesktopAcceptLoop, NoStartAfterShutdown) {
  AcceptWorld a;
  shutdown_accept_loop(*a.state);
  start_accept_loop(*a.state, a.probe.parts());
  EXPECT_FALSE(accept_loop_running(*a.state));
  EXPECT_FALSE(a.state->accept_loop.contents().has_thread);
}

}  // namespace
}  // namespace orv::desktop
