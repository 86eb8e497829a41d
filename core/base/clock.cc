#include "core/base/clock.h"

#include <chrono>

namespace orv {

uint64_t SystemClock::now_unix_ms() const {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return 0;
  return static_cast<uint64_t>(ms);
}

const SystemClock& SystemClock::instance() {
  static const SystemClock clock;
  return clock;
}

void TestClock::advance(uint64_t ms) {
  uint64_t cur = now_.load(std::memory_order_acquire);
  while (!now_.compare_exchange_weak(cur, saturating_add_ms(cur, ms), std::memory_order_acq_rel)) {
  }
}

}  // namespace orv
