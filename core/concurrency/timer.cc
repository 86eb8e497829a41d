#include "core/concurrency/timer.h"

namespace orv::conc {

Timer::Timer() : thread_([this] { loop(); }) {}

Timer::~Timer() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
}

Timer::Id Timer::schedule_at(Deadline when, Task fn) {
  MutexLock lock(mu_);
  const Id id = next_id_++;
  due_.emplace(std::make_pair(when, id), std::move(fn));
  index_.emplace(id, when);
  if (when < wake_at_) {
    wake_at_ = when;
    cv_.notify_all();
  }
  return id;
}

bool Timer::cancel(Id id) {
  Task dropped;  // destroyed after the lock is released
  MutexLock lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return false;
  auto node = due_.find(std::make_pair(it->second, id));
  dropped = std::move(node->second);
  due_.erase(node);
  index_.erase(it);
  return true;
}

void Timer::loop() {
  mu_.lock();
  while (!stopping_) {
    if (due_.empty()) {
      wake_at_ = kNoDeadline;
      cv_.wait(mu_);
      continue;
    }
    const Deadline next = due_.begin()->first.first;
    if (next == kNoDeadline) {
      wake_at_ = kNoDeadline;
      cv_.wait(mu_);  // a timer that never comes due; wait for news
      continue;
    }
    if (SteadyClock::now() < next) {
      // Woken early by a new earliest timer or the destructor (or
      // spuriously): the loop looks again.
      wake_at_ = next;
      cv_.wait_until(mu_, next);
      continue;
    }
    auto node = due_.begin();
    Task fn = std::move(node->second);
    index_.erase(node->first.second);
    due_.erase(node);
    mu_.unlock();
    fn();
    fn = Task();
    mu_.lock();
  }
  // Pending callbacks are destroyed with the map, outside any callback.
  mu_.unlock();
}

}  // namespace orv::conc
