#include "core/concurrency/session_mutex.h"

#include <algorithm>
#include <utility>

namespace orv::conc {

void SessionMutex::lock() {
  (void)lock_until(kNoDeadline, std::stop_token());
}

bool SessionMutex::try_lock() {
  MutexLock lock(mu_);
  if (held_ || !waiters_.empty()) return false;
  held_ = true;
  holder_yield_.reset();
  return true;
}

std::optional<uint64_t> SessionMutex::join_line() {
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return std::nullopt;
  }
  const uint64_t ticket = next_ticket_++;
  waiters_.push_back(ticket);
  return ticket;
}

bool SessionMutex::wait_turn(uint64_t ticket, Deadline deadline, const std::stop_token& stop) {
  const bool got = wait_until(cv_, mu_, stop, deadline, [&]() ORV_NO_THREAD_SAFETY_ANALYSIS {
    return !held_ && waiters_.front() == ticket;
  });
  if (!got) return false;
  waiters_.pop_front();
  held_ = true;
  return true;
}

void SessionMutex::leave_line(uint64_t ticket) {
  // Leaving the line may make someone else first.
  const bool was_first = waiters_.front() == ticket;
  waiters_.erase(std::find(waiters_.begin(), waiters_.end(), ticket));
  if (was_first && !held_) cv_.notify_all();
}

bool SessionMutex::lock_until(Deadline deadline, std::stop_token stop) {
  uint64_t ticket = 0;
  const Deadline grace = std::min(deadline, deadline_after(kYieldGrace));
  std::optional<std::stop_source> yield;
  {
    MutexLock lock(mu_);
    std::optional<uint64_t> joined = join_line();
    if (!joined) {
      holder_yield_.reset();
      return true;
    }
    ticket = *joined;
    if (wait_turn(ticket, grace, stop)) {
      holder_yield_.reset();
      return true;
    }
    if (stop.stop_requested() || grace >= deadline) {
      leave_line(ticket);
      return false;
    }
    // Overdue from here on: a background holder that takes the lock before
    // this waiter's turn comes is asked to yield as it takes it.
    ++overdue_;
    yield = holder_yield_;
  }
  // Asked without mu_ held: the holder's stop callbacks run on this thread
  // and may take locks of their own.
  if (yield) yield->request_stop();
  MutexLock lock(mu_);
  const bool got = wait_turn(ticket, deadline, stop);
  --overdue_;
  if (!got) {
    leave_line(ticket);
    return false;
  }
  holder_yield_.reset();
  return true;
}

bool SessionMutex::lock_yielding(std::stop_source yield, Deadline deadline, std::stop_token stop) {
  bool ask_now = false;
  {
    MutexLock lock(mu_);
    if (std::optional<uint64_t> ticket = join_line(); ticket && !wait_turn(*ticket, deadline, stop)) {
      leave_line(*ticket);
      return false;
    }
    ask_now = overdue_ > 0;
    holder_yield_ = yield;
  }
  if (ask_now) yield.request_stop();
  return true;
}

void SessionMutex::unlock() {
  MutexLock lock(mu_);
  held_ = false;
  holder_yield_.reset();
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
