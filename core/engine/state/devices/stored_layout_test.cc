// Known-answer bytes for the row the devices area keeps: the dates this
// store first found each own device. A value with several entries (one date
// 0, one that takes a long varint), its exact stored bytes, the check that
// those bytes read back to it, and bytes that must not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/state/devices/device_ops.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::versioned_layout;

FirstSeenRow first_seen() {
  FirstSeenRow row;
  row.seen[records::Id16{0x01}] = 0;
  row.seen[records::Id16{0x02, 0x02}] = 1'700'000'000'123;
  row.seen[records::Id16{0xf0}] = 300;
  return row;
}

TEST(DeviceStoredLayouts, FirstSeen) {
  check_rows({
      versioned_layout("no device dated yet", FirstSeenRow{}, "0100"),
      versioned_layout("three devices, ascending by id", first_seen(),
                       "0103010000000000000000000000000000000002020000000000000000000000"
                       "000000fbd095ffbc31f0000000000000000000000000000000ac02"),
  });

  // The same device twice: the later date holds.
  Bytes twice = FirstSeenRow{}.to_versioned();
  twice.back() = 2;
  for (uint64_t seen : {5u, 7u}) {
    twice.insert(twice.end(), 16, 0x09);
    twice.push_back(static_cast<uint8_t>(seen));
  }
  auto repeated = FirstSeenRow::from_versioned(twice);
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->seen, (std::map<records::Id16, uint64_t>{
                                {records::Id16{0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09,
                                               0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09},
                                 7}}));
}

TEST(DeviceStoredLayouts, FirstSeenRefused) {
  const Bytes good = first_seen().to_versioned();
  Bytes version_two = good;
  version_two[0] = 2;
  struct Case {
    const char* why;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"cut inside the last date", Bytes(good.begin(), good.end() - 1)},
      {"a byte left over",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }()},
      {"another version byte", version_two},
      {"empty", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(FirstSeenRow::from_versioned(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace orv::engine
