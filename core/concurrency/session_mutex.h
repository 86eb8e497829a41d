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
//     which lets an operation hand its hold to a job that finishes it.
// It is not recursive: an operation that already holds it and locks it again
// deadlocks. Code that holds a Mutex must not wait for a SessionMutex.
//
// Thread contract: safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <stop_token>

#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"

namespace orv::conc {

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
  void unlock() ORV_RELEASE();

  // waiter_count is the number of threads waiting, for tests and diagnostics.
  size_t waiter_count() const ORV_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool held_ ORV_GUARDED_BY(mu_) = false;
  uint64_t next_ticket_ ORV_GUARDED_BY(mu_) = 0;
  std::deque<uint64_t> waiters_ ORV_GUARDED_BY(mu_);  // tickets in arrival order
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
