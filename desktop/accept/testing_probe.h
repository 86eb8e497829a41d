// ProbeParts: accept-loop parts whose accept records which engine it was
// given and then waits, as the real one does, for the stop signal or a
// change of engine; the back-off wait is recorded and refused, so a loop
// whose accept failed ends instead of waiting. Every wait of the probe and
// of the tests is bounded by a generous limit, so a fault fails instead of
// hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "core/concurrency/mutex.h"
#include "core/concurrency/select.h"
#include "core/concurrency/watch.h"
#include "desktop/accept/accept_loop.h"

namespace orv::desktop::testing {

inline constexpr std::chrono::seconds kLimit{60};

struct Probe {
  conc::Mutex mu;
  std::vector<const engine::Engine*> engines ORV_GUARDED_BY(mu);
  std::vector<uint32_t> waits ORV_GUARDED_BY(mu);
  bool timed_out ORV_GUARDED_BY(mu) = false;
  bool fail_accepts ORV_GUARDED_BY(mu) = false;
  // accepts counts the accept calls, for waiting on them.
  conc::Watch<int> accepts{0};

  AcceptParts parts() {
    AcceptParts p;
    p.running = [](engine::Engine&) { return true; };
    p.accept = [this](engine::Engine& e, conc::WatchObserver<bool>& stop,
                      conc::WatchObserver<uint64_t>& changed) -> engine::EngineResult<engine::AcceptOutcome> {
      using Kind = engine::AcceptOutcome::Kind;
      bool fail = false;
      {
        conc::MutexLock l(mu);
        engines.push_back(&e);
        fail = fail_accepts;
      }
      accepts.set(accepts.get() + 1);
      if (fail) return Err(engine::EngineError::relay_unreachable());
      for (;;) {
        auto first = conc::wait_first(std::stop_token{}, conc::deadline_after(kLimit), &stop, &changed);
        if (!first) {
          conc::MutexLock l(mu);
          timed_out = true;
          return engine::AcceptOutcome{Kind::kStop, {}};
        }
        if (*first == 0) {
          auto v = stop.try_changed();
          if (v && !*v) continue;
          return engine::AcceptOutcome{Kind::kStop, {}};
        }
        return engine::AcceptOutcome{changed.try_changed() ? Kind::kEngineChanged : Kind::kEngineChangedGone, {}};
      }
    };
    p.wait = [this](uint32_t ms, conc::WatchObserver<bool>&) {
      conc::MutexLock l(mu);
      waits.push_back(ms);
      return false;
    };
    return p;
  }

  // wait_accepts waits until at least n accepts began; false past the limit.
  bool wait_accepts(int n) {
    auto seen = accepts.observe();
    const conc::Deadline deadline = conc::deadline_after(kLimit);
    while (seen.get() < n) {
      if (!seen.wait_changed(deadline)) return seen.get() >= n;
    }
    return true;
  }
};

}  // namespace orv::desktop::testing
