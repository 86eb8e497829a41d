// Clock: the time source of the engine, in Unix milliseconds.
//
// Every expiry and duration is compared against a Clock, never against the
// system time directly, so tests can set the time. Implementations are safe
// for concurrent use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace orv {

class Clock {
 public:
  virtual ~Clock() = default;
  // now_unix_ms is the current time; a system time before 1970 reads as 0 and
  // one past the range of uint64 as its maximum.
  virtual uint64_t now_unix_ms() const = 0;
};

// unix_ms_of gives a system time in whole Unix milliseconds: a time before
// 1970 (a clock set wrong, or a time read off a damaged file system) reads as
// 0 rather than wrapping to a time far in the future.
uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

class SystemClock final : public Clock {
 public:
  uint64_t now_unix_ms() const override;
  // instance is a process-wide system clock.
  static const SystemClock& instance();
};

// TestClock starts at a given time and moves only when told.
class TestClock final : public Clock {
 public:
  explicit TestClock(uint64_t start_ms = 1'700'000'000'000) : now_(start_ms) {}
  uint64_t now_unix_ms() const override { return now_.load(std::memory_order_acquire); }
  void set(uint64_t ms) { now_.store(ms, std::memory_order_release); }
  // advance adds ms, saturating at the maximum.
  void advance(uint64_t ms);

 private:
  std::atomic<uint64_t> now_;
};

// saturating_add_ms adds two times without wrapping.
constexpr uint64_t saturating_add_ms(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace orv
