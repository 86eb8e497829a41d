// Known-answer bytes for the rows the servers area keeps: a fixed value,
// the exact versioned bytes it is stored as, and the check that those bytes
// read back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/conversations/servers/channel_posts.h"

namespace orv::engine {
namespace {

Bytes row_unhex(std::string_view text) {
  auto v = hex_decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes{});
}

// StoredLayout is one row: the value's bytes as stored or sent, and whether
// given bytes decode back to exactly the value.
struct StoredLayout {
  std::string why;
  Bytes encoded;
  std::function<bool(ByteView)> decodes_back;
  std::string hex;
};

template <typename T>
StoredLayout versioned_layout(std::string why, const T& value, std::string hex) {
  return StoredLayout{std::move(why), value.to_versioned(),
                      [value](ByteView b) {
                        auto d = T::from_versioned(b);
                        return d.has_value() && *d == value;
                      },
                      std::move(hex)};
}

template <size_t N>
std::array<uint8_t, N> all_of(uint8_t b) {
  std::array<uint8_t, N> a;
  a.fill(b);
  return a;
}

HeldChannelPost held() {
  const records::RoomOp op{records::Stamp{1'700'000'000'000, 0, all_of<16>(0xdd)}, all_of<16>(0x52),
                           all_of<32>(0x41), records::room_op::Unpin{all_of<16>(0x54)}};
  return HeldChannelPost{300, 301, all_of<32>(0x61), all_of<16>(0x62), all_of<32>(0x63), op};
}

TEST(ServerRowLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      versioned_layout("HeldChannelPost", held(),
                       "01ac02ad02616161616161616161616161616161616161616161616161616161"
                       "6161616161626262626262626262626262626262626363636363636363636363"
                       "63636363636363636363636363636363636363636380d095ffbc3100dddddddd"
                       "dddddddddddddddddddddddd5252525252525252525252525252525241414141"
                       "4141414141414141414141414141414141414141414141414141414106545454"
                       "54545454545454545454545454"),
  };
  for (const StoredLayout& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(hex_encode(row.encoded), row.hex);
    EXPECT_TRUE(row.decodes_back(row_unhex(row.hex)));
  }
}

}  // namespace
}  // namespace orv::engine
