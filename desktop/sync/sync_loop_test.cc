// The background sync loop over a real engine (an unlocked session on real
// files), with a counting pass and a pause the test ends by signal.
#include "desktop/sync/sync_loop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/testing/active_call.h"
#include "core/engine/testing/engine_fixture.h"
#include "desktop/sync/testing_parts.h"

namespace orv::desktop {
namespace {

using testing::alive_mark;
using testing::CountingParts;
using testing::wait_ended;

// The desktop state is built on the same unlocked engine that w owns, and no loop runs until a
// test starts one. The parts are shared with the loop, so a test can read counts and hold passes
// while it runs.
struct LoopWorld {
  explicit LoopWorld(DesktopDeps deps = {}) {
    w.unlock();
    state = new_desktop_state(w.dir.path() + "/config.json", w.dir.path(), std::nullopt, std::nullopt, w.engine,
                              std::move(deps));
  }
  // Shutdown comes first because it joins the loop thread while the state, the parts and the
  // engine world still exist. A test must therefore release a held pass before it ends, or this
  // join would wait for it.
  ~LoopWorld() { shutdown_sync_loop(*state); }
  // Dropping the session does not wake a pausing loop. The loop sees the locked status only at the
  // top of its next cycle, so a test has to tick afterwards.
  void lock_engine() {
    engine::SessionGuard guard = w.engine->lock_session();
    w.engine->drop_unlocked_session(guard);
  }

  engine::testing::EngineWorld w;
  std::shared_ptr<CountingParts> parts = std::make_shared<CountingParts>();
  SharedState state;
};

TEST(SyncLoopTest, TwoStartsGiveOneLoop) {
  LoopWorld l;
  start_sync_loop(*l.state, l.parts);
  auto first = alive_mark(*l.state);
  start_sync_loop(*l.state, l.parts);
  EXPECT_EQ(alive_mark(*l.state), first) << "the running loop is kept";
  // The first pause is recorded only after the pass returned, so from here the pass count stays at
  // 1 until a tick.
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  EXPECT_TRUE(sync_loop_running(*l.state));
  stop_sync_loop(*l.state);
  wait_ended(first);
  EXPECT_EQ(l.parts->read([&] { return l.parts->passes; }), 1);
  EXPECT_FALSE(sync_loop_running(*l.state));
  const LoopSlot::Contents slot = l.state->sync_loop.contents();
  // Nothing was retired because the second start found a running loop and replaced nothing.
  EXPECT_EQ(slot.retired_threads, 0u);
  EXPECT_TRUE(slot.has_source) << "the stopped source stays in the slot";
}

TEST(SyncLoopTest, AStopWithNoLoopDoesNothing) {
  LoopWorld l;
  stop_sync_loop(*l.state);
  const LoopSlot::Contents slot = l.state->sync_loop.contents();
  EXPECT_FALSE(slot.has_source);
  EXPECT_FALSE(slot.has_thread);
}

TEST(SyncLoopTest, AStopDuringThePauseEndsItAtOnce) {
  LoopWorld l;
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  stop_sync_loop(*l.state);
  // The mark can still be read after the stop, since a stop leaves the loop's entry in the slot.
  wait_ended(alive_mark(*l.state));  // with no tick: the stop alone ends the pause
  EXPECT_EQ(l.parts->read([&] { return l.parts->ticks; }), 0);
  EXPECT_EQ(l.parts->read([&] { return l.parts->passes; }), 1);
}

// A stop and a start while the old loop is in its pass: the new loop runs
// at once; the old one finishes its pass and ends without another cycle.
TEST(SyncLoopTest, StopAndStartMidPass) {
  LoopWorld l;
  // Set without the parts' mutex because no loop thread exists yet. The first pass clears the flag
  // as it takes the hold, so the old loop is held and the new one runs through.
  l.parts->hold_next_pass = true;
  start_sync_loop(*l.state, l.parts);
  auto old_loop = alive_mark(*l.state);
  l.parts->wait_until([&] { return l.parts->held; });
  stop_sync_loop(*l.state);
  start_sync_loop(*l.state, l.parts);
  auto new_loop = alive_mark(*l.state);
  ASSERT_NE(new_loop, old_loop);
  // The held pass counted itself before it blocked, so 2 means one pass from each loop. The
  // recorded pause can only be the new loop's, as the old one is still inside its pass.
  l.parts->wait_until([&] { return l.parts->passes == 2 && !l.parts->pauses.empty(); });
  EXPECT_TRUE(old_loop->load()) << "the stop did not interrupt the pass";
  // Once released, the old loop still enters pause, but its requested stop ends that at once and
  // the check at the top of the cycle returns. That is why passes stays at 2 while the new loop
  // waits for a tick.
  l.parts->release();
  wait_ended(old_loop);
  EXPECT_TRUE(new_loop->load());
  EXPECT_EQ(l.parts->read([&] { return l.parts->passes; }), 2);
  // The next start joins the ended thread and keeps the running loop.
  start_sync_loop(*l.state, l.parts);
  EXPECT_EQ(alive_mark(*l.state), new_loop);
}

TEST(SyncLoopTest, ALockedOrReplacedEngineEndsTheLoopAndALaterStartWorks) {
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "engine replaced" : "engine locked");
    LoopWorld l;
    start_sync_loop(*l.state, l.parts);
    l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
    // Its engine has no session, so after the swap the loop finds a status other than Unlocked,
    // the same exit that locking takes.
    engine::testing::EngineWorld other;  // locked: nothing unlocked there
    EngineHandle before;
    if (replace) {
      conc::WriteLock lock(l.state->engine_mu);
      before = l.state->engine;
      l.state->engine = other.engine;
    } else {
      l.lock_engine();
    }
    // The pause does not watch the engine, so a tick is needed to bring the loop back to its
    // status check. That check comes before the pass, which keeps the count at 1.
    l.parts->tick();
    wait_ended(alive_mark(*l.state));
    EXPECT_EQ(l.parts->read([&] { return l.parts->passes; }), 1);
    EXPECT_FALSE(sync_loop_running(*l.state));

    // Each case undoes its own change: the first engine was never locked and only has to be put
    // back, while the locked one needs a new session.
    if (replace) {
      conc::WriteLock lock(l.state->engine_mu);
      l.state->engine = before;
    } else {
      l.w.unlock();
    }
    start_sync_loop(*l.state, l.parts);
    // The same parts carry on counting, so the new loop's first pass is number 2.
    l.parts->wait_until([&] { return l.parts->passes == 2; });
  }
}

TEST(SyncLoopTest, AFailedPassStillPausesTheWholeIntervalAndTellsThePageNothing) {
  LoopWorld l;
  // The pass now fails with relay_unreachable, which does not count as the relay ending the
  // session, so the loop goes on to its pause.
  l.parts->fail_passes = true;
  auto page = l.state->page_events.subscribe();
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  EXPECT_EQ(l.parts->read([&] { return l.parts->pauses[0]; }), 15'000u);
  l.parts->tick();
  l.parts->wait_until([&] { return l.parts->passes == 2 && l.parts->pauses.size() == 2; });
  EXPECT_TRUE(sync_loop_running(*l.state));
  // Synced would be sent before the pause of its cycle. With two pauses recorded, an event from
  // either pass would already be waiting here, so an empty try_recv is proof.
  EXPECT_FALSE(page.try_recv()) << "no pass went through";
}

TEST(SyncLoopTest, EachPassThatWentThroughTellsThePageSynced) {
  LoopWorld l;
  // Subscribed before the start so that the first pass's event cannot be missed.
  auto page = l.state->page_events.subscribe();
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  l.parts->tick();
  // The second pause begins after the second Synced was sent, so the loop below can use try_recv
  // without waiting.
  l.parts->wait_until([&] { return l.parts->pauses.size() == 2; });
  for (int pass = 0; pass < 2; ++pass) {
    auto told = page.try_recv();
    ASSERT_TRUE(told) << "pass " << pass;
    ASSERT_EQ(told->index(), 0u) << "not lagged";
    EXPECT_EQ(std::get<0>(*told), PageEvent{Synced{}});
  }
  EXPECT_FALSE(page.try_recv()) << "one event a pass";
}

TEST(SyncLoopTest, TheIntervalIsASetting) {
  DesktopDeps deps;
  deps.sync_interval_ms = 5;
  LoopWorld l(deps);
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  // The parts record the requested length and wait for a tick instead of sleeping, so even 5 ms
  // gives exactly one pause here.
  EXPECT_EQ(l.parts->read([&] { return l.parts->pauses[0]; }), 5u);
}

TEST(SyncLoopTest, WhileInACallThePauseIsShort) {
  LoopWorld l;
  const records::Id16 room{0x31};
  // Installed before the start so that the first cycle already finds the call active.
  engine::testing::install_active_call(
      *l.w.engine, engine::testing::random_active_call(room, records::Key32{1}, records::Id16{2}, 3,
                                                       std::make_shared<engine::testing::FakeSfuClient>(3)));
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  // The shorter of the two wins: min(15'000, 4'000) gives 4'000.
  EXPECT_EQ(l.parts->read([&] { return l.parts->pauses[0]; }), kInCallSyncIntervalMs);

  // Once the call is over the loop goes back to its interval.
  EXPECT_EQ(engine::take_current_call(*l.w.engine), std::optional<records::Id16>(room));
  // The pause length is worked out afresh in each cycle, so the end of the call shows only in the
  // pause after this tick.
  l.parts->tick();
  l.parts->wait_until([&] { return l.parts->pauses.size() == 2; });
  EXPECT_EQ(l.parts->read([&] { return l.parts->pauses[1]; }), 15'000u);
}

// PassCount counts passes and keeps the loop's own pause.
class PassCount final : public SyncLoopParts {
 public:
  engine::EngineResult<void> process_inbox(engine::Engine&) override {
    {
      std::lock_guard lock(mu_);
      ++passes_;
    }
    cv_.notify_all();
    return Ok();
  }
  // Answering false keeps the loop from starting the desktop's real accept loop, since
  // start_accept_loop is not overridden here.
  bool transport_running(engine::Engine&) override { return false; }
  void wait_for(int passes) {
    std::unique_lock lock(mu_);
    // At least, not exactly: the loop may have counted further passes before the waiter wakes.
    cv_.wait(lock, [&] { return passes_ >= passes; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;
};

TEST(SyncLoopTest, ACallThatBeginsEndsThePauseUnderWay) {
  DesktopDeps deps;
  // A pause that would outlast any test: only the call's beginning ends it.
  deps.sync_interval_ms = 86'400'000;
  LoopWorld l(deps);
  auto parts = std::make_shared<PassCount>();
  start_sync_loop(*l.state, parts);
  // The pass is counted before the pause begins, so the bump below may come between the two. It
  // still ends the pause, because the loop took its observer before the first pass.
  parts->wait_for(1);
  engine::testing::install_active_call(
      *l.w.engine, engine::testing::random_active_call(records::Id16{0x31}, records::Key32{1}, records::Id16{2}, 3,
                                                       std::make_shared<engine::testing::FakeSfuClient>(3)));
  // The paused loop watches call_began, not the engine, so the bump is what wakes it.
  l.state->bump(l.state->call_began);
  parts->wait_for(2);
}

TEST(SyncLoopTest, WhileTheTransportRunsEachCycleStartsTheAcceptLoop) {
  for (bool transport : {false, true}) {
    SCOPED_TRACE(transport ? "transport up" : "no transport");
    LoopWorld l;
    l.parts->transport = transport;
    start_sync_loop(*l.state, l.parts);
    l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
    l.parts->tick();
    l.parts->wait_until([&] { return l.parts->pauses.size() == 2; });
    // Accept starts come before the pause in a cycle, so two pauses mean two complete cycles and,
    // with the transport up, two starts.
    EXPECT_EQ(l.parts->read([&] { return l.parts->accept_starts; }), transport ? 2 : 0);
  }
}

TEST(SyncLoopTest, NoStartAfterShutdown) {
  LoopWorld l;
  start_sync_loop(*l.state, l.parts);
  l.parts->wait_until([&] { return l.parts->pauses.size() == 1; });
  shutdown_sync_loop(*l.state);
  EXPECT_FALSE(sync_loop_running(*l.state));
  start_sync_loop(*l.state, l.parts);
  EXPECT_FALSE(sync_loop_running(*l.state));
  // Shutdown joined the thread and the later start made none, so this count is final.
  EXPECT_EQ(l.parts->read([&] { return l.parts->passes; }), 1);
}

// Dropping the state stops and joins a loop that is pausing.
TEST(SyncLoopTest, TheStateJoinsItsLoopWhenItGoes) {
  // LoopWorld is not used because its destructor calls shutdown_sync_loop, and here the state's
  // own destruction has to do that work.
  engine::testing::EngineWorld w;
  w.unlock();
  auto parts = std::make_shared<CountingParts>();
  auto state = new_desktop_state(w.dir.path() + "/config.json", w.dir.path(), std::nullopt, std::nullopt, w.engine);
  start_sync_loop(*state, parts);
  parts->wait_until([&] { return parts->pauses.size() == 1; });
  // The mark is shared, so it can be read after the state is gone.
  auto mark = alive_mark(*state);
  state.reset();
  // Read without waiting: the join inside reset means the loop has already ended.
  EXPECT_FALSE(mark->load());
}

}  // namespace
}  // namespace orv::desktop
