// Retry rows of the own-device step in a real store: the row's layout, the
// back-off after each failure, when a row is due, and unreadable rows.
#include "core/engine/state/own_devices/own_device_retry.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/engine/testing/traffic_world.h"
#include "core/storage/upkeep.h"

namespace orv::engine {
namespace {

using testing::TrafficWorld;

// The back-off table below is written in minutes; multiplying by this gives the stored
// milliseconds.
constexpr uint64_t kMinute = 60'000;
// Room and device differ, so a row stored under the two ids in the wrong order would not be found
// by row().
constexpr Id16 kRetryRoom{0x11};
constexpr Id16 kDevice{0x22};

TEST(OwnDeviceRetryTest, Layout) {
  // version | attempts varint | next_at_ms varint (300 = ac 02)
  const OwnDeviceRetry row{3, 300};
  EXPECT_EQ(row.to_versioned(), (Bytes{0x01, 0x03, 0xac, 0x02}));
  EXPECT_EQ(OwnDeviceRetry::from_versioned(Bytes{0x01, 0x03, 0xac, 0x02}).value(), row);
  // The other order: a millisecond time where the count belongs.
  records::CompactWriter swapped;
  // 1'700'000'000'000 is above the u32 maximum of 4'294'967'295, so decoding stops at attempts and
  // the row counts as unreadable, which makes the pair due.
  swapped.u64(1'700'000'000'000);
  swapped.u32(3);
  Bytes old{0x01};
  const Bytes body = std::move(swapped).take();
  old.insert(old.end(), body.begin(), body.end());
  EXPECT_FALSE(OwnDeviceRetry::from_versioned(old).has_value());
}

// Reads and writes the stored row directly, under the same key as the functions tested, so the
// tests see what was really kept. Each helper opens its own session and must not be called from
// inside another.
struct RetryRows : ::testing::Test {
  std::optional<OwnDeviceRetry> row() {
    return w.with_session([](UnlockedSession& s) -> std::optional<OwnDeviceRetry> {
      auto v =
          s.identity().store->kv_get(kOwnDeviceRetryNs, storage::pair_id_bytes(kRetryRoom, kDevice));
      if (!v || !v->has_value()) return std::nullopt;
      auto r = OwnDeviceRetry::from_versioned((*v)->span());
      if (!r) return std::nullopt;
      return *r;
    });
  }
  void note(uint64_t now) {
    w.with_session([&](UnlockedSession& s) {
      // A fatal assertion in a lambda leaves only the lambda; the test itself goes on.
      ASSERT_TRUE(note_own_device_retry(*w.engine, s, kRetryRoom, kDevice, now).has_value());
    });
  }
  bool due(uint64_t now) {
    return w.with_session([&](UnlockedSession& s) {
      return own_device_retry_due(*w.engine, s, kRetryRoom, kDevice, now);
    });
  }
  void put_raw(const Bytes& value) {
    w.with_session([&](UnlockedSession& s) {
      ASSERT_TRUE(s.identity().store->kv_put(kOwnDeviceRetryNs,
                                             storage::pair_id_bytes(kRetryRoom, kDevice), value));
    });
  }
  TrafficWorld w;
};

TEST_F(RetryRows, EightFailuresBackOffToAnHour) {
  // In minutes: 1 << 0 to 1 << 5 give 1 to 32, then 1 << 6 = 64 is cut to 60 and stays there.
  const uint64_t waits[] = {1, 2, 4, 8, 16, 32, 60, 60};
  uint64_t now = 1'700'000'000'000;
  for (size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    note(now);
    auto r = row();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->attempts, i + 1);
    EXPECT_EQ(r->next_at_ms - now, waits[i] * kMinute);
    // The next failure falls at the exact moment the row becomes due.
    now = r->next_at_ms;
  }
}

TEST_F(RetryRows, SaturatesAtTheLargestValues) {
  // One more failure must not wrap the count to 0, and an hour added to a time 5 below the u64
  // maximum must not wrap to an early time.
  put_raw(OwnDeviceRetry{std::numeric_limits<uint32_t>::max(), 0}.to_versioned());
  note(std::numeric_limits<uint64_t>::max() - 5);
  EXPECT_EQ(row(), (OwnDeviceRetry{std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint64_t>::max()}));
}

TEST_F(RetryRows, DueExactlyAtNextTry) {
  const uint64_t now = 1'700'000'000'000;
  EXPECT_TRUE(due(now));  // no row yet
  note(now);
  const uint64_t next = row()->next_at_ms;
  EXPECT_FALSE(due(next - 1));
  EXPECT_TRUE(due(next));
  EXPECT_TRUE(due(next + 1));
}

TEST_F(RetryRows, UnreadableRowIsDueAndCountsAsNoFailure) {
  // Both values would show a row wrongly read: its time would make it not due, and its count would
  // go on to 6 instead of 1.
  const Bytes good = OwnDeviceRetry{5, UINT64_MAX}.to_versioned();
  struct Case {
    const char* why;
    Bytes value;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes other_version = good;
  other_version[0] = 2;
  const Case cases[] = {
      {"empty value", {}},
      {"another version byte", other_version},
      {"cut short", Bytes(good.begin(), good.end() - 1)},
      {"a byte left over", trailing},
  };
  const uint64_t now = 1'700'000'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Replaces the readable row that note() left in the previous case.
    put_raw(c.value);
    EXPECT_TRUE(due(now));
    note(now);
    EXPECT_EQ(row(), (OwnDeviceRetry{1, now + kMinute}));
  }
  // The well-formed row with the same far-off time is not due.
  put_raw(good);
  // Shows that the cases above were due because they could not be read, not because of their time.
  EXPECT_FALSE(due(now));
}

}  // namespace
}  // namespace orv::engine
