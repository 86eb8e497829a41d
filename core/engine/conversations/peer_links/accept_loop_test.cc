// The accept loop with scripted accept outcomes and an injected back-off
// wait that records what it was asked to wait; the real back-off wait ended
// by the stop signal.
#include "core/engine/conversations/peer_links/accept_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using Kind = AcceptOutcome::Kind;
using Step = EngineResult<AcceptOutcome>;

Step fail() { return Err(EngineError::relay_unreachable()); }
Step outcome(Kind k) { return AcceptOutcome{k, {}}; }

struct Script {
  std::deque<Step> steps;  // what each accept answers; empty: stop
  // The wait that brings the count to this number is still recorded but returns false, which ends
  // the loop; with 4, the fourth wait is the last.
  size_t waits_allowed = SIZE_MAX;
  std::vector<uint32_t> waits;
  int accepts = 0;
  int engines_asked = 0;
  bool has_engine = true;
  bool running = true;
};

// Runs the loop on the calling thread, so the hooks can hold `s` and `engine` by reference. Both
// watches keep their first value throughout, so a run ends only through the script: no engine, not
// running, an ending outcome or a refused wait.
void run(Script& s, std::shared_ptr<Engine> engine) {
  AcceptLoopParts parts;
  parts.current_engine = [&]() -> std::shared_ptr<Engine> {
    ++s.engines_asked;
    return s.has_engine ? engine : nullptr;
  };
  parts.running = [&](Engine&) { return s.running; };
  parts.accept = [&](Engine&, conc::WatchObserver<bool>&, conc::WatchObserver<uint64_t>&) -> Step {
    ++s.accepts;
    // A script that has run out answers kStop, so the loop cannot spin on an empty queue; this
    // accept is counted too.
    if (s.steps.empty()) return outcome(Kind::kStop);
    Step next = std::move(s.steps.front());
    s.steps.pop_front();
    return next;
  };
  parts.wait = [&](uint32_t ms, conc::WatchObserver<bool>&) {
    s.waits.push_back(ms);
    return s.waits.size() < s.waits_allowed;
  };
  conc::Watch<bool> stop(false);
  conc::Watch<uint64_t> changed(0);
  accept_loop(std::move(parts), stop.observe(), changed.observe());
}

// Each case checks the exact waits and the number of accepts. In "a link in between" two failures
// wait 250 and 500, the link resets the back-off without waiting, and two more failures wait 250
// and 500; the fourth wait is refused, after five accepts.
TEST(AcceptLoop, BackOffDoublesToItsCapAndALinkResetsIt) {
  testing::EngineWorld f;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t waits_allowed;
    std::vector<uint32_t> want_waits;
    int want_accepts;
  };
  const std::vector<Case> cases = {
      {"repeated failures", std::vector<Step>(9, fail()), 9,
       {250, 500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}, 9},
      {"a link in between", {fail(), fail(), outcome(Kind::kLinked), fail(), fail()}, 4, {250, 500, 250, 500}, 5},
      {"an engine change goes on at once", {outcome(Kind::kEngineChanged), fail()}, 1, {250}, 2},
      {"stop ends", {fail(), outcome(Kind::kStop)}, SIZE_MAX, {250}, 2},
      {"the engine-changed sender gone ends", {outcome(Kind::kEngineChangedGone)}, SIZE_MAX, {}, 1},
  };
  for (const Case& c : cases) {
    Script s;
    // Copied, because each accept takes its step off the front of the queue and the cases are
    // const.
    s.steps.assign(c.steps.begin(), c.steps.end());
    s.waits_allowed = c.waits_allowed;
    run(s, f.engine);
    EXPECT_EQ(s.waits, c.want_waits) << c.name;
    EXPECT_EQ(s.accepts, c.want_accepts) << c.name;
  }

  Script none;
  none.has_engine = false;
  run(none, f.engine);
  EXPECT_EQ(none.accepts, 0) << "no engine";
  Script idle;
  idle.running = false;
  run(idle, f.engine);
  EXPECT_EQ(idle.accepts, 0) << "no endpoint running";
}

TEST(AcceptLoop, StopEndsTheBackOffWaitAtOnce) {
  conc::Watch<bool> stop(false);
  auto seen = stop.observe();
  // The observer exists before this thread starts, so the result is false whether the set lands
  // before or during the wait.
  std::thread stopper([&] { stop.set(true); });
  EXPECT_FALSE(wait_for_stop_or(3'600'000, seen));
  stopper.join();

  // The optional lets the other thread destroy the sender while its observer lives on.
  std::optional<conc::Watch<bool>> gone(std::in_place, false);
  auto orphan = gone->observe();
  std::thread dropper([&] { gone.reset(); });
  EXPECT_FALSE(wait_for_stop_or(3'600'000, orphan)) << "the sender went away";
  dropper.join();

  conc::Watch<bool> quiet(false);
  auto q = quiet.observe();
  // With no time to wait and no change, the deadline passes and the answer is true.
  EXPECT_TRUE(wait_for_stop_or(0, q));
}

}  // namespace
}  // namespace orv::engine
