// SessionMutex: the engine's session lock.
//
// Engine operations take it for their whole length, relay calls included, so
// a holder may keep it for seconds. Hence, unlike Mutex:
//   - waiters are served first come, first served, so the background sync
//     loop cannot starve page commands (or the other way round);
//   - a waiter can give up at a deadline or on a stop request
//     (lock_until), e.g. when the page abandons a command or the engine is
//     being replaced;
//   - waiting counts as blocking for the task pool (blocking.h), so commands
//     queued behind the lock never starve the pool;
//   - it may be unlocked by a thread other than the one that locked it,
//     which lets an operation hand its hold to a job that finishes it;
//   - a background holder (lock_yielding: the sync loop's passes, which
//     can stop anywhere and pick up where they left off) is asked to give
//     the lock up when a foreground waiter (lock, lock_until: a page
//     command) has waited kYieldGrace: its yield source is requested to
//     stop, its relay requests end, and it unlocks as after any stop.
//     Foreground holders are never asked, and a background holder is left
//     alone while only other background holders wait, so a healthy pass is
//     not cut by a command that would have waited less than the grace.
// It is not recursive: an operation that already holds it and locks it again
// deadlocks. Code that holds a Mutex must not wait for a SessionMutex.
//
// Thread contract: safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <optional>
#include <stop_token>

#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"

namespace orv::conc {

// kYieldGrace: how long a foreground waiter waits before the background
// holder is asked to yield. Long enough that a healthy pass (milliseconds a
// request) ends on its own, short enough that a page command behind a
// stalled request answers within about a second.
inline constexpr std::chrono::milliseconds kYieldGrace{1'000};

class ORV_CAPABILITY("mutex") SessionMutex {
 public:
  SessionMutex() = default;
  SessionMutex(const SessionMutex&) = delete;
  SessionMutex& operator=(const SessionMutex&) = delete;

  void lock() ORV_ACQUIRE();
  // try_lock takes the lock only if it is free and nobody is waiting.
  bool try_lock() ORV_TRY_ACQUIRE(true);
  // lock_until takes the lock (true), or gives up when the deadline passes
  // or stop is requested (false, holding nothing).
  bool lock_until(Deadline deadline, std::stop_token stop) ORV_TRY_ACQUIRE(true);
  // lock_yielding is lock_until for a background holder: while it holds
  // the lock, `yield` is requested to stop once a foreground waiter has
  // waited kYieldGrace (at once when one has already waited that long when
  // it takes the lock). The holder hands yield's token to its relay
  // requests and unlocks when they end. Its own wait is never cut short by
  // foreground waiters.
  bool lock_yielding(std::stop_source yield, Deadline deadline, std::stop_token stop) ORV_TRY_ACQUIRE(true);
  void unlock() ORV_RELEASE();

  // waiter_count is the number of threads waiting, for tests and diagnostics.
  size_t waiter_count() const ORV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ ORV_GUARDED_BY(mu_) = false;
  uint64_t next_ticket_ ORV_GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> waiters_ ORV_GUARDED_BY(mu_);  // tickets in arrival order
  // holder_yield_: the yield source of a background holder; none while the
  // lock is free or held in the foreground.
  std::optional<std::stop_source> holder_yield_ ORV_GUARDED_BY(mu_);
  // overdue_: foreground waiters that have waited kYieldGrace.
  size_t overdue_ ORV_GUARDED_BY(mu_) = 0;

  // Waiting in line, for lock_until and lock_yielding. join_line takes the
  // lock at once (none) or gives the caller a ticket in line; wait_turn
  // waits until the ticket is first and the lock free (true, held) or the
  // deadline or stop ends the wait (false, still in line); leave_line takes
  // a ticket out of the line.
  std::optional<uint64_t> join_line() ORV_REQUIRES(mu_);
  bool wait_turn(uint64_t ticket, Deadline deadline, const std::stop_token& stop) ORV_REQUIRES(mu_);
  void leave_line(uint64_t ticket) ORV_REQUIRES(mu_);
};

// SessionLock holds a SessionMutex for its scope.
class ORV_SCOPED_CAPABILITY SessionLock {
 public:
  explicit SessionLock(SessionMutex& mu) ORV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~SessionLock() ORV_RELEASE() { mu_.unlock(); }
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;

 private:
  SessionMutex& mu_;
};

}  // namespace orv::conc
