// Known-answer bytes for the rows the rooms area keeps for its kept posts
// that have a layout of their own: a fixed value, the exact versioned bytes
// it is stored as, and the check that those bytes read back to the same
// value.
#include <gtest/gtest.h>

#include <vector>

#include "core/engine/state/rooms/pending_posts.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

TEST(RoomRowLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      // Epoch 300, then the three bytes of the message with their length,
      // then the generation it took.
      versioned_layout("SealedPost", SealedPost{300, Bytes{0x61, 0x62, 0x63}, 200}, "01ac0203616263c801"),
      // A row of an earlier version, which ends after the message.
      versioned_layout("SealedPost without its generation", SealedPost{300, Bytes{0x61, 0x62, 0x63}, std::nullopt},
                       "01ac0203616263"),
  };
  check_rows(rows);
}

}  // namespace
}  // namespace orv::engine
