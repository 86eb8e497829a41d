// LoopBodies: loop bodies for a LoopSlot that end when the test says so.
// Body n records its stop token, then waits until that token is asked to
// stop or the test ends it; every body counts itself as begun. The waits
// are for signals only, never for the clock.
//
// Thread contract: safe for concurrent use; one mutex guards everything.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

#include "desktop/state/loop_slot.h"

namespace orv::desktop::testing {

class LoopBodies {
 public:
  LoopSlot::Body body(int n) {
    return [this, n](std::stop_token stop) {
      std::unique_lock lock(mu_);
      ++begun_;
      tokens_[n] = stop;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return ended_.contains(n); });
    };
  }

  // token waits until body n began and gives its stop token.
  std::stop_token token(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return tokens_.contains(n); });
    return tokens_[n];
  }

  // end lets body n return.
  void end(int n) {
    std::lock_guard lock(mu_);
    ended_.insert(n);
    cv_.notify_all();
  }

  // begun is how many bodies have begun.
  int begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int begun_ = 0;
  std::map<int, std::stop_token> tokens_;
  std::set<int> ended_;
};

}  // namespace orv::desktop::testing
