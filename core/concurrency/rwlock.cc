#include "core/concurrency/rwlock.h"

#include "core/concurrency/deadline.h"

namespace orv::conc {

void RwLock::lock() {
  MutexLock lock(mu_);
  ++waiting_writers_;
  (void)wait_until(cv_, mu_, std::stop_token(), kNoDeadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return !writer_ && readers_ == 0;
  });
  --waiting_writers_;
  writer_ = true;
}

void RwLock::unlock() {
  MutexLock lock(mu_);
  writer_ = false;
  cv_.notify_all();
}

void RwLock::lock_shared() {
  MutexLock lock(mu_);
  (void)wait_until(cv_, mu_, std::stop_token(), kNoDeadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return !writer_ && waiting_writers_ == 0;
  });
  ++readers_;
}

void RwLock::unlock_shared() {
  MutexLock lock(mu_);
  --readers_;
  // The last reader out lets a waiting writer in.
  if (readers_ == 0) cv_.notify_all();
}

size_t RwLock::waiting_writers() const {
  MutexLock lock(mu_);
  return waiting_writers_;
}

size_t RwLock::readers() const {
  MutexLock lock(mu_);
  return readers_;
}

}  // namespace orv::conc
