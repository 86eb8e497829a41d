#include "core/concurrency/rwlock.h"

#include "core/concurrency/blocking.h"

namespace orv::conc {

namespace {

// wait_for_turn waits on cv until pred holds, counting as blocked for the
// task pool. These waits need no deadline and no stop: a lock is always
// released by its holder.
template <typename Pred>
void wait_for_turn(std::condition_variable_any& cv, Mutex& mu, Pred pred) ORV_REQUIRES(mu) {
  if (pred()) return;
  BlockingScope blocking;
  cv.wait(mu, pred);
}

}  // namespace

bool RwLock::try_enter_reader() {
  uint64_t s = state_.load();
  while ((s & kWriterBit) == 0) {
    if (state_.compare_exchange_weak(s, s + 1)) return true;
  }
  return false;
}

void RwLock::lock() {
  MutexLock lock(mu_);
  ++waiting_writers_;
  // Closing the door first keeps new readers out while this writer waits,
  // for the holder (a writer) or for the readers inside to leave.
  state_.fetch_or(kWriterBit);
  wait_for_turn(cv_, mu_, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return !writer_ && (state_.load() & ~kWriterBit) == 0;
  });
  --waiting_writers_;
  writer_ = true;
}

void RwLock::unlock() {
  MutexLock lock(mu_);
  writer_ = false;
  // A waiting writer keeps the door closed; otherwise readers may enter.
  if (waiting_writers_ == 0) state_.fetch_and(~kWriterBit);
  cv_.notify_all();
}

void RwLock::lock_shared() {
  if (try_enter_reader()) return;
  MutexLock lock(mu_);
  wait_for_turn(cv_, mu_, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return try_enter_reader(); });
}

void RwLock::unlock_shared() {
  const uint64_t after = state_.fetch_sub(1) - 1;
  if (after == kWriterBit) {
    // The last reader out lets the waiting writer in. Taking the mutex
    // orders this wake after the writer's test, so it cannot be lost.
    MutexLock lock(mu_);
    cv_.notify_all();
  }
}

size_t RwLock::waiting_writers() const {
  MutexLock lock(mu_);
  return waiting_writers_;
}

size_t RwLock::readers() const { return static_cast<size_t>(state_.load() & ~kWriterBit); }

}  // namespace orv::conc
