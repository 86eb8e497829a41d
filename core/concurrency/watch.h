// Watch<T>: a shared latest value and a way to wait until it changes.
//
// set() replaces the value and wakes every observer; an observer that was
// not looking sees only the newest value, never the ones in between (use
// Broadcast when every event matters). Each WatchObserver remembers the
// version it last saw: changed() tells whether a newer one exists, and
// wait_changed(deadline, stop) waits for one and returns it. After close()
// (or the Watch's destruction) wait_changed still returns a change the
// observer had not seen, then kClosed.
//
// Thread contract: Watch is safe for concurrent use. A WatchObserver belongs
// to one thread at a time; it may outlive the Watch. A default-constructed
// observer is only a placeholder to assign to.
//
// An observer can also be one source of wait_first (select.h): ready()
// holds while a change is unseen or the Watch is closed, and try_changed()
// takes what is there without waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/internal/waker.h"
#include "core/concurrency/mutex.h"

namespace orv::conc {

namespace internal {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  Mutex mu;
  std::condition_variable_any cv;
  T value ORV_GUARDED_BY(mu);
  uint64_t version ORV_GUARDED_BY(mu) = 0;
  bool closed ORV_GUARDED_BY(mu) = false;
  WakerList wakers ORV_GUARDED_BY(mu);
};

}  // namespace internal

template <typename T>
class WatchObserver {
 public:
  WatchObserver() = default;
  WatchObserver(std::shared_ptr<internal::WatchState<T>> s, uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  // get returns the current value and marks it seen.
  T get() {
    MutexLock lock(s_->mu);
    seen_ = s_->version;
    return s_->value;
  }

  // changed: a value newer than the last one seen exists.
  bool changed() const {
    MutexLock lock(s_->mu);
    return s_->version != seen_;
  }

  // wait_changed waits for a value newer than the last one seen and returns
  // it (marking it seen), or kClosed, kTimedOut or kStopped.
  Result<T, WaitError> wait_changed(Deadline deadline = kNoDeadline, std::stop_token stop = {}) {
    auto& s = *s_;
    MutexLock lock(s.mu);
    const bool ready = wait_until(s.cv, s.mu, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
      return s.version != seen_ || s.closed;
    });
    if (!ready) return Err(wait_error_after(stop));
    if (s.version == seen_) return Err(WaitError::kClosed);
    seen_ = s.version;
    return s.value;
  }

  // try_changed is wait_changed that does not wait (kTimedOut when there
  // is no unseen change and the Watch is open).
  Result<T, WaitError> try_changed() { return wait_changed(SteadyClock::time_point::min()); }

  // ready: an unseen change exists, or the Watch is closed.
  bool ready() const {
    MutexLock lock(s_->mu);
    return s_->version != seen_ || s_->closed;
  }

  // add_waker and remove_waker are for wait_first: while added, the waker
  // is woken by every set and by close.
  void add_waker(internal::Waker* w) const {
    MutexLock lock(s_->mu);
    s_->wakers.add(w);
  }
  void remove_waker(internal::Waker* w) const {
    MutexLock lock(s_->mu);
    s_->wakers.remove(w);
  }

 private:
  std::shared_ptr<internal::WatchState<T>> s_;
  uint64_t seen_ = 0;
};

template <typename T>
class Watch {
 public:
  explicit Watch(T initial = T()) : s_(std::make_shared<internal::WatchState<T>>(std::move(initial))) {}
  ~Watch() { close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // set replaces the value and wakes every waiting observer.
  void set(T v) {
    MutexLock lock(s_->mu);
    s_->value = std::move(v);
    ++s_->version;
    s_->cv.notify_all();
    s_->wakers.wake_all();
  }

  T get() const {
    MutexLock lock(s_->mu);
    return s_->value;
  }

  // observe returns an observer that has seen the current value.
  WatchObserver<T> observe() const {
    MutexLock lock(s_->mu);
    return WatchObserver<T>(s_, s_->version);
  }

  // close wakes observers for good; set() after close() still stores.
  void close() {
    MutexLock lock(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    s_->wakers.wake_all();
  }

 private:
  std::shared_ptr<internal::WatchState<T>> s_;
};

}  // namespace orv::conc
