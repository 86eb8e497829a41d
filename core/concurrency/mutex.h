// Mutex and MutexLock: std::mutex with clang thread-safety annotations.
//
// libstdc++'s std::mutex carries no capability attribute, so members guarded
// by one cannot be checked. Every mutex in the host is this type; members it
// protects carry ORV_GUARDED_BY, helpers ORV_REQUIRES. Waiting uses
// std::condition_variable_any with the Mutex itself as the lock (it is
// BasicLockable), e.g. cv.wait(mu_, stop, pred) while a MutexLock holds mu_.
//
// Thread contract: as std::mutex (not recursive; the thread that locked it
// unlocks it).
#pragma once

#include <mutex>

#include "core/base/thread_annotations.h"

namespace orv::conc {

class ORV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ORV_ACQUIRE() { mu_.lock(); }
  void unlock() ORV_RELEASE() { mu_.unlock(); }
  bool try_lock() ORV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

class ORV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ORV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() ORV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace orv::conc
