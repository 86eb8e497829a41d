// Known-answer bytes for the engine's record of each group room: a value
// per kind with every field set, its exact stored bytes, the check that
// those bytes read back to it, and bytes that must not read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/hub/room_records/group_records.h"
#include "testing/stored_layouts.h"

namespace orv::engine {
namespace {

using orv::testing::check_rows;
using orv::testing::versioned_layout;

GroupRecord channel_record() {
  GroupRecord g;
  g.room = records::Id16{0x11};
  g.relay_group = records::Id16{0x22};
  g.kind = records::group_kind::Channel{records::Id16{0x33}};
  g.name = "général";
  g.commit_count = 300;
  g.cursor = 1'700'000'000'123;
  g.state = GroupState::kLeaving;
  return g;
}

TEST(RoomRecordStoredLayouts, GroupRecord) {
  GroupRecord conversation = channel_record();
  conversation.kind = records::group_kind::Kind0{};
  conversation.state = GroupState::kLeft;
  check_rows({
      versioned_layout("a channel, leaving", channel_record(),
                       "0111000000000000000000000000000000220000000000000000000000000000"
                       "0002330000000000000000000000000000000967c3a96ec3a972616cac02fbd0"
                       "95ffbc3101"),
      versioned_layout("a conversation, left", conversation,
                       "0111000000000000000000000000000000220000000000000000000000000000"
                       "00000967c3a96ec3a972616cac02fbd095ffbc3102"),
  });
}

TEST(RoomRecordStoredLayouts, GroupRecordRefused) {
  const Bytes good = channel_record().to_versioned();
  Bytes bad_kind = good;
  bad_kind[1 + 16 + 16] = 3;  // the kind's index
  Bytes bad_state = good;
  bad_state.back() = 3;  // the state's index
  struct Case {
    const char* why;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"a kind index past the last", bad_kind},
      {"a state index past the last", bad_state},
      {"cut before the state", Bytes(good.begin(), good.end() - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(GroupRecord::from_versioned(c.bytes).has_value());
  }
}

}  // namespace
}  // namespace orv::engine
