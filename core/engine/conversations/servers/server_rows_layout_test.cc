// Known-answer bytes for the rows the servers area keeps: a fixed value,
// the exact versioned bytes it is stored as, and the check that those bytes
// read back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/conversations/servers/channel_posts.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::all_of;
using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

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
  check_rows(rows);
}

}  // namespace
}  // namespace orv::engine
