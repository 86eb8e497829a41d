#include "core/concurrency/deadline.h"

namespace orv::conc {

const char* wait_error_name(WaitError e) {
  switch (e) {
    case WaitError::kTimedOut: return "timed out";
    case WaitError::kStopped: return "stopped";
    case WaitError::kClosed: return "closed";
  }
  return "?";
}

bool sleep_until(Deadline deadline, std::stop_token stop) {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  // Nothing ever notifies cv except a stop request, so this returns at the
  // deadline or at once on stop.
  (void)wait_until(cv, mu, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace orv::conc
