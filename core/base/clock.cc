/*
 * Turns system time into whole Unix milliseconds and advances the test clock atomically.
 */
#include "core/base/clock.h"

#include <chrono>

namespace orv {

uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms);
}

uint64_t SystemClock::now_unix_ms() const { return unix_ms_of(std::chrono::system_clock::now()); }

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

void TestClock::advance(uint64_t ms) {
  uint64_t cur = now_.load(std::memory_order_acquire);
  // A failed exchange reloads cur, so the sum is redone from the latest value and no concurrent
  // advance is lost.
  while (!now_.compare_exchange_weak(cur, saturating_add_ms(cur, ms), std::memory_order_acq_rel)) {
  }
}

}  // namespace orv
