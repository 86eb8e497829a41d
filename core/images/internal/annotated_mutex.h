// A std::mutex that clang's thread-safety analysis understands: libstdc++'s
// std::mutex carries no capability attribute, so members guarded by one
// cannot be checked.
#pragma once

#include <mutex>

#include "core/base/thread_annotations.h"

namespace orv::images::internal {

class ORV_CAPABILITY("mutex") Mutex {
 public:
  void lock() ORV_ACQUIRE() { mu_.lock(); }
  void unlock() ORV_RELEASE() { mu_.unlock(); }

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

}  // namespace orv::images::internal
