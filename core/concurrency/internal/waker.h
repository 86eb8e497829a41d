// Waker: what a wait over several sources sleeps on.
//
// A source (a Watch's state, a Broadcast subscriber's queue) keeps the
// wakers of the waits now watching it in a WakerList, guarded by the
// source's own mutex. Every change that can make the source ready (a set,
// a send, a close) wakes each of them after the change is in place. The
// waiter reads the epoch before it looks at its sources and sleeps only
// while the epoch is still the one it read, so a change that lands between
// its look and its sleep is never lost.
//
// Lock order: a source's mutex, then a waker's. The waiter never holds a
// waker's mutex while it takes a source's.
//
// Thread contract: Waker is safe for concurrent use. A WakerList is used
// only under its source's mutex.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"

namespace orv::conc::internal {

class Waker {
 public:
  Waker() = default;
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // wake moves the epoch on and wakes the sleeper.
  void wake() ORV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++epoch_;
    cv_.notify_all();
  }

  uint64_t epoch() ORV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return epoch_;
  }

  // sleep_past waits until the epoch differs from `seen` (true) or the
  // deadline passes (false).
  bool sleep_past(uint64_t seen, Deadline deadline) ORV_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return wait_until(cv_, mu_, std::stop_token{}, deadline,
                      [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return epoch_ != seen; });
  }

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  uint64_t epoch_ ORV_GUARDED_BY(mu_) = 0;
};

// WakerList: the wakers watching one source. It does not own them: a wait
// removes its waker before the waker goes.
class WakerList {
 public:
  void add(Waker* w) { list_.push_back(w); }
  void remove(Waker* w) {
    auto it = std::find(list_.begin(), list_.end(), w);
    if (it != list_.end()) {
      *it = list_.back();
      list_.pop_back();
    }
  }
  void wake_all() const {
    for (Waker* w : list_) w->wake();
  }

 private:
  std::vector<Waker*> list_;
};

}  // namespace orv::conc::internal
