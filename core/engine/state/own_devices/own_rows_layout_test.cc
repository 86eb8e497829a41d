// Known-answer bytes for the rows the own-devices area keeps: a fixed
// value, the exact bytes it is stored or sent as, and the check that those
// bytes read back to the same value. Rows with authenticators and without
// pin both layouts a reader meets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

StoredLayout note_layout(std::string why, const OwnJoinedNote& note, std::string hex) {
  return StoredLayout{std::move(why), encode_own_joined_note(note),
                      [note](ByteView b) { return decode_own_joined_note(b) == note; },
                      std::move(hex)};
}

records::Id16 id16(uint8_t b) { return orv::testing::all_of<16>(b); }

TEST(OwnDeviceRowLayouts, EveryRecord) {
  check_rows({
      versioned_layout("OwnDeviceRetry", OwnDeviceRetry{3, 300}, "0103ac02"),
      versioned_layout("OwnDeviceJoin with both authenticators",
                       OwnDeviceJoin{true, 300, 4, Bytes{7}, Bytes{8, 9}}, "0101ac02040107020809"),
      versioned_layout("OwnDeviceJoin without authenticators", OwnDeviceJoin{false, 5, 0, {}, {}},
                       "010005000000"),
      versioned_layout("OwnJoinTold", OwnJoinTold{300, 9}, "01ac0209"),
      versioned_layout("OwnJoinedAt from an own device", OwnJoinedAt{300, Bytes{0xab, 0xcd}, true},
                       "01ac0202abcd01"),
      versioned_layout("OwnJoinedAt from another", OwnJoinedAt{6, {}, false}, "01060000"),
      note_layout("OwnJoinedNote bound, two rooms",
                  OwnJoinedNote{{OwnJoinedRoom{id16(1), 300, Bytes{0xaa}},
                                 OwnJoinedRoom{id16(2), 4, Bytes{0xbb, 0xcc}}},
                                true},
                  "6f7276616e652f76312f6f776e2d6a6f696e6564010201010101010101010101"
                  "010101010101ac0201aa020202020202020202020202020202020402bbcc"),
      note_layout(
          "OwnJoinedNote of the earlier layout",
          OwnJoinedNote{{OwnJoinedRoom{id16(1), 300, {}}, OwnJoinedRoom{id16(2), 4, {}}}, false},
          "6f7276616e652f76312f6f776e2d6a6f696e6564000201010101010101010101"
          "010101010101ac020202020202020202020202020202020204"),
      note_layout("OwnJoinedNote bound, empty", OwnJoinedNote{},
                  "6f7276616e652f76312f6f776e2d6a6f696e65640100"),
  });
}

}  // namespace
}  // namespace orv::engine
