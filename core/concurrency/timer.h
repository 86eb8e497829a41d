// Timer: runs callbacks at steady-clock deadlines on one thread of its own.
//
// Callbacks must be short (hand longer work to a pool); they run one at a
// time in deadline order, and may schedule or cancel timers themselves,
// which is how a periodic timer is made. Timers due at the same instant run
// in the order they were scheduled.
//
// Thread contract: safe for concurrent use. The destructor cancels what has
// not run and joins the thread; it must not run on the timer's own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/task.h"

namespace orv::conc {

class Timer {
 public:
  using Id = uint64_t;

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // schedule_at runs fn at (or soon after) when; a past deadline runs it at
  // once. The id serves cancel.
  Id schedule_at(Deadline when, Task fn) ORV_EXCLUDES(mu_);
  template <typename Rep, typename Period>
  Id schedule_after(std::chrono::duration<Rep, Period> d, Task fn) {
    return schedule_at(deadline_after(d), std::move(fn));
  }
  // cancel removes a timer that has not started; true if it was removed.
  // It does not wait for a callback that is already running.
  bool cancel(Id id) ORV_EXCLUDES(mu_);

 private:
  void loop() ORV_EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any cv_;
  // Keyed by (deadline, id): ids grow, so ties keep scheduling order.
  std::map<std::pair<Deadline, Id>, Task> due_ ORV_GUARDED_BY(mu_);
  std::map<Id, Deadline> index_ ORV_GUARDED_BY(mu_);
  Id next_id_ ORV_GUARDED_BY(mu_) = 1;
  // wake_at_: when the thread wakes by itself at the latest; a timer due
  // no earlier than that needs no wake-up, so a stream of timers that are
  // cancelled before they come due (a budget per request) does not wake
  // the thread for each one. A cancel wakes nobody: the thread wakes at
  // the cancelled deadline once, finds nothing due and sleeps on.
  Deadline wake_at_ ORV_GUARDED_BY(mu_) = kNoDeadline;
  bool stopping_ ORV_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace orv::conc
