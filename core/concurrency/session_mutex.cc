#include "core/concurrency/session_mutex.h"

#include <algorithm>

namespace orv::conc {

void SessionMutex::lock() {
  (void)lock_until(kNoDeadline, std::stop_token());
}

bool SessionMutex::try_lock() {
  MutexLock lock(mu_);
  if (held_ || !waiters_.empty()) return false;
  held_ = true;
  return true;
}

bool SessionMutex::lock_until(Deadline deadline, std::stop_token stop) {
  MutexLock lock(mu_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return true;
  }
  const uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  const bool got = wait_until(cv_, mu_, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return !held_ && waiters_.front() == ticket;
  });
  if (got) {
    waiters_.pop_front();
    held_ = true;
    return true;
  }
  // Leaving the line may make someone else first.
  const bool was_first = waiters_.front() == ticket;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
  if (was_first && !held_) cv_.notify_all();
  return false;
}

void SessionMutex::unlock() {
  MutexLock lock(mu_);
  held_ = false;
  // Every waiter checks whether it is first; the line is short (a handful
  // of commands and loops), so waking all is cheaper than per-waiter
  // condition variables.
  if (!waiters_.empty()) cv_.notify_all();
}

}  // namespace orv::conc

namespace orv::conc {
size_t SessionMutex::waiter_count() const {
  MutexLock lock(mu_);
  return waiters_.size();
}
}  // namespace orv::conc
