// RwLock: a read-write lock for state that many threads read and a few
// replace, such as the desktop's configuration and engine slots.
//
// Readers share it; a writer holds it alone. Writers are preferred: once a
// writer waits, new readers queue behind it, so a steady stream of readers
// (every page command reads the engine slot) cannot starve a configuration
// change. A reader that meets no writer takes and leaves the lock with one
// atomic step each, so readers on many threads do not queue on a mutex. Waiting counts as blocking for the task pool (blocking.h), so
// commands queued behind a long write never starve the pool. Not recursive
// in either mode: a reader that takes it again while a writer waits
// deadlocks, as does a writer that takes it again.
//
// Thread contract: safe for concurrent use. A hold is released by the
// thread that took it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

#ifndef ORV_ACQUIRE_SHARED
#define ORV_ACQUIRE_SHARED(...) ORV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_SHARED(...) ORV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define ORV_RELEASE_GENERIC(...) ORV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ORV_REQUIRES_SHARED(...) ORV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#endif

namespace orv::conc {

class ORV_CAPABILITY("mutex") RwLock {
 public:
  RwLock() = default;
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // lock takes the lock for writing, waiting for every reader to leave.
  void lock() ORV_ACQUIRE();
  void unlock() ORV_RELEASE();
  // lock_shared takes it for reading; it waits while a writer holds it or
  // waits for it.
  void lock_shared() ORV_ACQUIRE_SHARED();
  void unlock_shared() ORV_RELEASE_SHARED();

  // For tests and diagnostics.
  size_t waiting_writers() const ORV_EXCLUDES(mu_);
  size_t readers() const ORV_EXCLUDES(mu_);

 private:
  // state_ holds the number of readers inside, and kWriterBit while a
  // writer holds the lock or waits for the readers to leave; a set bit
  // sends new readers to the slow path.
  static constexpr uint64_t kWriterBit = uint64_t{1} << 63;
  bool try_enter_reader();

  std::atomic<uint64_t> state_{0};
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  size_t waiting_writers_ ORV_GUARDED_BY(mu_) = 0;
  bool writer_ ORV_GUARDED_BY(mu_) = false;
};

// ReadLock holds an RwLock for reading for its scope.
class ORV_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(RwLock& mu) ORV_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() ORV_RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  RwLock& mu_;
};

// WriteLock holds an RwLock for writing for its scope; release() gives it
// up early (the destructor then does nothing).
class ORV_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(RwLock& mu) ORV_ACQUIRE(mu) : mu_(&mu) { mu_->lock(); }
  ~WriteLock() ORV_RELEASE() {
    if (mu_ != nullptr) mu_->unlock();
  }
  void release() ORV_RELEASE() {
    if (mu_ != nullptr) mu_->unlock();
    mu_ = nullptr;
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RwLock* mu_;
};

}  // namespace orv::conc
