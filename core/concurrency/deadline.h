// Deadlines, stop tokens and the waits every blocking call of the host uses.
//
// Time for waiting is the steady clock (never the wall clock, which the user
// or NTP may move). A wait takes a Deadline and a std::stop_token and returns
// at the first of: its condition holds, the deadline passes, stop is
// requested. Stop wakes a waiter at once, through
// std::condition_variable_any's stop-token waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <stop_token>

#include "core/concurrency/blocking.h"
#include "core/concurrency/mutex.h"

namespace orv::conc {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// kNoDeadline waits without a time limit.
inline constexpr Deadline kNoDeadline = Deadline::max();

// deadline_after is now plus d, saturating at kNoDeadline.
template <typename Rep, typename Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> d) {
  const auto now = SteadyClock::now();
  const auto step = std::chrono::duration_cast<SteadyClock::duration>(d);
  if (step.count() <= 0) return now;
  if (kNoDeadline - now <= step) return kNoDeadline;
  return now + step;
}

// WaitError is why a wait ended without its condition.
enum class WaitError : uint8_t {
  kTimedOut,  // the deadline passed
  kStopped,   // stop was requested on the caller's token
  kClosed,    // the other side is gone (a closed channel, a dropped job)
};

const char* wait_error_name(WaitError e);

// wait_until waits on cv, with mu held on entry and on return, until pred()
// holds (true), the deadline passes or stop is requested (false; the caller
// tells which with wait_error_after). A waiting task-pool worker counts as
// blocked, so the pool can start a spare (see task_pool.h). pred runs with
// mu held; the analysis cannot follow the lock into a lambda passed here, so
// mark pred ORV_NO_THREAD_SAFETY_ANALYSIS.
template <typename Pred>
bool wait_until(std::condition_variable_any& cv, Mutex& mu, std::stop_token stop, Deadline deadline,
                Pred pred) ORV_REQUIRES(mu) {
  if (pred()) return true;
  if (stop.stop_requested() || SteadyClock::now() >= deadline) return false;
  BlockingScope blocking;
  if (deadline == kNoDeadline) {
    // No timed wait: converting time_point::max between clocks can overflow.
    return cv.wait(mu, stop, pred);
  }
  return cv.wait_until(mu, stop, deadline, pred);
}

// wait_error_after tells why wait_until returned false.
inline WaitError wait_error_after(const std::stop_token& stop) {
  return stop.stop_requested() ? WaitError::kStopped : WaitError::kTimedOut;
}

// sleep_until waits until the deadline passes (true) or stop is requested
// (false, at once). The loops of the host pace themselves with it.
bool sleep_until(Deadline deadline, std::stop_token stop);

}  // namespace orv::conc
