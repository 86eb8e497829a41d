// Known-answer bytes for the group engine's rows that have no other layout
// test: the op held until its stamp is due and the device's MLS signer row.
// Each row is a value with every field set, its exact stored bytes and the
// check that those bytes read back to it; then bytes that must not read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

HeldOp held_edit() {
  HeldOp h;
  h.received_ms = 1'700'000'000'123;
  h.op.stamp = records::Stamp{1'700'000'000'000, 300, records::Id16{0xd1}};
  h.op.room = records::Id16{0x52};
  h.op.author = records::Key32{0xa7};
  h.op.kind = records::room_op::Edit{records::Id16{0x7a}, Bytes{0xae, 0x01, 0x02}, {}};
  return h;
}

DeviceRecord device_record() {
  DeviceRecord d;
  d.public_key = Bytes(32, 0x5e);
  d.credential = Bytes(178, 0xc4);  // a leaf credential's size: a two-byte length
  return d;
}

TEST(GroupStoredLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      versioned_layout("HeldOp holding an edit", held_edit(),
                       "01fbd095ffbc3180d095ffbc31ac02d100000000000000000000000000000052"
                       "000000000000000000000000000000a700000000000000000000000000000000"
                       "000000000000000000000000000000017a000000000000000000000000000000"
                       "03ae010200"),
      versioned_layout("DeviceRecord", device_record(),
                       "01205e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e"
                       "5e5eb201c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"
                       "c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"
                       "c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"
                       "c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"
                       "c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"
                       "c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4c4"),
  };
  check_rows(rows);
}

TEST(GroupStoredLayouts, Refused) {
  const Bytes held = held_edit().to_versioned();
  const Bytes device = device_record().to_versioned();
  // The op kind's index sits right after received_ms (6 bytes), the stamp
  // (6 + 2 + 16), room and author: position 1 + 6 + 24 + 16 + 32.
  Bytes bad_kind = held;
  bad_kind[1 + 6 + 24 + 16 + 32] = 8;
  struct Case {
    const char* why;
    Bytes bytes;
    std::function<bool(ByteView)> reads;
  };
  auto held_reads = [](ByteView b) { return HeldOp::from_versioned(b).has_value(); };
  auto device_reads = [](ByteView b) { return DeviceRecord::from_versioned(b).has_value(); };
  const std::vector<Case> cases = {
      {"a held op cut inside its body", Bytes(held.begin(), held.end() - 1), held_reads},
      {"a held op whose kind index is past the last", bad_kind, held_reads},
      {"a device row cut inside its credential", Bytes(device.begin(), device.end() - 1),
       device_reads},
      {"a device row with a byte left over",
       [&] {
         Bytes b = device;
         b.push_back(0);
         return b;
       }(),
       device_reads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(c.reads(c.bytes));
  }
}

}  // namespace
}  // namespace orv::engine
