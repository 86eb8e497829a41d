// Known-answer bytes for the rows the group engine stores in its own
// namespaces: a fixed value, the exact versioned bytes it is stored as, and
// the check that those bytes read back to the same value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::all_of;
using orv::testing::check_rows;
using orv::testing::StoredLayout;
using orv::testing::versioned_layout;

TEST(GroupRowLayouts, EveryRecord) {
  const std::vector<StoredLayout> rows = {
      versioned_layout("GroupRemoval", GroupRemoval{all_of<32>(0x41), 300},
                       "0141414141414141414141414141414141414141414141414141414141414141"
                       "41ac02"),
      // An addition of one identity.
      versioned_layout("GroupAsk", GroupAsk{true, {all_of<32>(0x41)}},
                       "010101"
                       "4141414141414141414141414141414141414141414141414141414141414141"),
      // One span: after 1, last 300, then its digest.
      versioned_layout("StreamScan", StreamScan{{StreamSpan{1, 300, all_of<32>(0x41)}}},
                       "010101ac02"
                       "4141414141414141414141414141414141414141414141414141414141414141"),
      // One stretch: epoch 2, leaf 1, generations [3, 300), 297 missing,
      // then the sender.
      versioned_layout("StreamGaps", StreamGaps{{StreamGap{2, 1, 3, 300, 297, all_of<32>(0x42)}}},
                       "010102010"
                       "3ac02a902"
                       "4242424242424242424242424242424242424242424242424242424242424242"),
      // One sender kept: epoch 2, leaf 1, next generation 300, then the
      // digest of its leaf.
      versioned_layout("LeftEpochs", LeftEpochs{{LeftSender{2, 1, 300, all_of<32>(0x43)}}},
                       "01010201ac02"
                       "4343434343434343434343434343434343434343434343434343434343434343"),
      // Posts taken up to generation 3 of epoch 2; a note sealed in epoch
      // 4 waits (one byte here).
      versioned_layout("OwnTail", OwnTail{2, 3, 4, Bytes{0xaa}}, "0102030401aa"),
  };
  check_rows(rows);
}

}  // namespace
}  // namespace orv::engine
