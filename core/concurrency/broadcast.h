// Broadcast<T>: one sender, many subscribers, each with its own bounded queue.
//
// send() copies the event into every subscriber's queue. A subscriber whose
// queue is full loses its oldest event rather than slowing the sender or the
// other subscribers; its next recv() reports Lagged{n} with the number of
// events it missed, then carries on with the oldest one it still has. A
// subscriber sees only events sent after it subscribed. After close() (or
// the Broadcast's destruction) subscribers drain what is queued, then recv()
// reports kClosed.
//
// recv(deadline, stop) waits for the next event; on a task-pool worker the
// wait counts as blocking (blocking.h).
//
// A subscription can also be one source of wait_first (select.h): ready()
// holds while an event or a Lagged notice is queued or the broadcast is
// closed, and try_recv() takes it.
//
// Thread contract: Broadcast is safe for concurrent use. A Subscription
// belongs to one thread at a time; it may outlive the Broadcast.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <stop_token>
#include <variant>
#include <vector>

#include "core/base/result.h"
#include "core/base/thread_annotations.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/internal/waker.h"
#include "core/concurrency/mutex.h"

namespace orv::conc {

// Lagged: the subscriber missed this many events since its last recv.
struct Lagged {
  uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};

// Received<T> is an event or the notice that events were lost.
template <typename T>
using Received = std::variant<T, Lagged>;

namespace internal {

template <typename T>
struct SubscriberQueue {
  Mutex mu;
  std::condition_variable_any cv;
  std::deque<T> events ORV_GUARDED_BY(mu);
  uint64_t missed ORV_GUARDED_BY(mu) = 0;
  bool closed ORV_GUARDED_BY(mu) = false;
  WakerList wakers ORV_GUARDED_BY(mu);
};

template <typename T>
struct BroadcastCore {
  explicit BroadcastCore(size_t cap) : capacity(cap) {}
  const size_t capacity;
  // Lock order: mu, then a subscriber's mu.
  Mutex mu;
  std::vector<std::shared_ptr<SubscriberQueue<T>>> subscribers ORV_GUARDED_BY(mu);
  bool closed ORV_GUARDED_BY(mu) = false;
};

}  // namespace internal

template <typename T>
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::shared_ptr<internal::BroadcastCore<T>> core,
               std::shared_ptr<internal::SubscriberQueue<T>> queue)
      : core_(std::move(core)), queue_(std::move(queue)) {}
  ~Subscription() { reset(); }
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      core_ = std::move(o.core_);
      queue_ = std::move(o.queue_);
    }
    return *this;
  }

  // recv returns the next event or a Lagged notice, or kClosed once the
  // broadcast is closed and the queue drained, kTimedOut or kStopped.
  Result<Received<T>, WaitError> recv(Deadline deadline = kNoDeadline, std::stop_token stop = {}) {
    if (!queue_) return Err(WaitError::kClosed);
    auto& q = *queue_;
    MutexLock lock(q.mu);
    const bool ready = wait_until(q.cv, q.mu, stop, deadline, [&q]() ORV_NO_THREAD_SAFETY_ANALYSIS {
      return q.missed != 0 || !q.events.empty() || q.closed;
    });
    if (!ready) return Err(wait_error_after(stop));
    if (q.missed != 0) {
      const uint64_t n = q.missed;
      q.missed = 0;
      return Received<T>(std::in_place_index<1>, Lagged{n});
    }
    if (q.events.empty()) return Err(WaitError::kClosed);
    Received<T> out(std::in_place_index<0>, std::move(q.events.front()));
    q.events.pop_front();
    return out;
  }

  // try_recv is recv that does not wait (kTimedOut when nothing is queued).
  Result<Received<T>, WaitError> try_recv() { return recv(SteadyClock::time_point::min()); }

  // ready: recv would answer at once. A subscription with no broadcast
  // behind it (default-constructed) is always ready: it is closed.
  bool ready() const {
    if (!queue_) return true;
    MutexLock lock(queue_->mu);
    return queue_->missed != 0 || !queue_->events.empty() || queue_->closed;
  }

  // add_waker and remove_waker are for wait_first: while added, the waker
  // is woken by every send and by close.
  void add_waker(internal::Waker* w) const {
    if (!queue_) return;
    MutexLock lock(queue_->mu);
    queue_->wakers.add(w);
  }
  void remove_waker(internal::Waker* w) const {
    if (!queue_) return;
    MutexLock lock(queue_->mu);
    queue_->wakers.remove(w);
  }

 private:
  void reset() {
    if (!core_) return;
    {
      MutexLock lock(core_->mu);
      auto& subs = core_->subscribers;
      for (size_t i = 0; i < subs.size(); ++i) {
        if (subs[i] == queue_) {
          subs[i] = std::move(subs.back());
          subs.pop_back();
          break;
        }
      }
    }
    core_.reset();
    queue_.reset();
  }

  std::shared_ptr<internal::BroadcastCore<T>> core_;
  std::shared_ptr<internal::SubscriberQueue<T>> queue_;
};

template <typename T>
class Broadcast {
 public:
  // capacity is each subscriber's queue bound (at least 1).
  explicit Broadcast(size_t capacity)
      : core_(std::make_shared<internal::BroadcastCore<T>>(capacity == 0 ? 1 : capacity)) {}
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // subscribe starts a queue that receives every later event. After close()
  // the subscription reports kClosed at once.
  Subscription<T> subscribe() {
    auto q = std::make_shared<internal::SubscriberQueue<T>>();
    MutexLock lock(core_->mu);
    if (core_->closed) {
      MutexLock qlock(q->mu);
      q->closed = true;
    } else {
      core_->subscribers.push_back(q);
    }
    return Subscription<T>(core_, std::move(q));
  }

  // send delivers a copy of event to every subscriber and returns how many
  // there were (0 after close()).
  size_t send(const T& event) {
    MutexLock lock(core_->mu);
    if (core_->closed) return 0;
    for (auto& q : core_->subscribers) {
      MutexLock qlock(q->mu);
      if (q->events.size() >= core_->capacity) {
        q->events.pop_front();
        ++q->missed;
      }
      q->events.push_back(event);
      q->cv.notify_one();
      q->wakers.wake_all();
    }
    return core_->subscribers.size();
  }

  // close ends the broadcast; queued events can still be received.
  void close() {
    MutexLock lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    for (auto& q : core_->subscribers) {
      MutexLock qlock(q->mu);
      q->closed = true;
      q->cv.notify_all();
      q->wakers.wake_all();
    }
    core_->subscribers.clear();
  }

  size_t subscriber_count() const {
    MutexLock lock(core_->mu);
    return core_->subscribers.size();
  }

 private:
  std::shared_ptr<internal::BroadcastCore<T>> core_;
};

}  // namespace orv::conc
