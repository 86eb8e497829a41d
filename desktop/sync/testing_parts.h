// CountingParts: sync-loop parts for tests that count passes, pauses and
// accept-loop starts, keep the order of passes and pauses, can hold a pass,
// fail it or have it give way, and end a pause only when the test ticks or
// the loop is stopped. Every event wakes wait_until, so
// tests wait for signals, never for the clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/sync/sync_loop.h"

namespace orv::desktop::testing {

class CountingParts final : public SyncLoopParts {
 public:
  engine::EngineResult<void> process_inbox(engine::Engine&, bool& gave_way) override {
    std::unique_lock lock(mu_);
    ++passes;
    steps.push_back("pass");
    cv_.notify_all();
    if (hold_next_pass) {
      hold_next_pass = false;
      held = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held; });
    }
    if (give_way_passes > 0) {
      // A pass that yielded ends as on a lost relay.
      --give_way_passes;
      gave_way = true;
      return Err(engine::EngineError::relay_unreachable());
    }
    if (fail_passes) return Err(engine::EngineError::relay_unreachable());
    return Ok();
  }
  bool transport_running(engine::Engine&) override { return transport.load(); }
  void start_accept_loop(DesktopState&) override {
    std::lock_guard lock(mu_);
    ++accept_starts;
    cv_.notify_all();
  }
  void pause(std::stop_token stop, uint64_t ms, conc::WatchObserver<uint64_t>&) override {
    std::unique_lock lock(mu_);
    pauses.push_back(ms);
    steps.push_back("pause");
    const int seen = ticks;
    cv_.notify_all();
    cv_.wait(lock, stop, [&] { return ticks != seen; });
  }

  // tick ends the pauses under way, as the interval elapsing would.
  void tick() {
    std::lock_guard lock(mu_);
    ++ticks;
    cv_.notify_all();
  }
  // release lets a held pass finish.
  void release() {
    std::lock_guard lock(mu_);
    held = false;
    cv_.notify_all();
  }
  // wait_until blocks until pred (called under the parts' lock) holds.
  void wait_until(const std::function<bool()>& pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, pred);
  }
  template <typename F>
  auto read(F&& f) {
    std::lock_guard lock(mu_);
    return f();
  }

  // Guarded by mu_ (read them through read or inside wait_until).
  int passes = 0;
  int accept_starts = 0;
  int ticks = 0;
  std::vector<uint64_t> pauses;
  // steps: "pass" and "pause", in the order the loop began them.
  std::vector<std::string> steps;
  // give_way_passes: how many of the next passes give way.
  int give_way_passes = 0;
  bool hold_next_pass = false;
  bool held = false;
  bool fail_passes = false;
  std::atomic<bool> transport{false};

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

// alive_mark is the current loop's alive mark (null before any start).
inline std::shared_ptr<std::atomic<bool>> alive_mark(DesktopState& state) { return state.sync_loop.alive_mark(); }

// wait_ended blocks until the loop owning mark has ended.
inline void wait_ended(const std::shared_ptr<std::atomic<bool>>& mark) {
  while (mark->load()) mark->wait(true);
}

}  // namespace orv::desktop::testing
