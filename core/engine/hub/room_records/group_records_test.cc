// Group records in a real store: the layout, and the values that fail a
// listing.
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/group_records.h"

#include <gtest/gtest.h>

#include "core/engine/testing/traffic_world.h"

namespace orv::engine {
namespace {

using testing::TrafficWorld;

// Each field is set away from its default, so one that the codec dropped would not survive the
// round trip. The count of 300 is chosen because it needs two bytes.
GroupRecord channel_record() {
  GroupRecord g;
  g.room = Id16{0x01};
  g.relay_group = Id16{0x02};
  g.kind = records::group_kind::Channel{Id16{0x03}};
  g.name = "ab";
  g.commit_count = 300;
  g.cursor = 4;
  g.state = GroupState::kLeaving;
  return g;
}

Bytes id_bytes(uint8_t first) {
  Bytes b(16, 0);
  b[0] = first;
  return b;
}

// Pins the stored bytes: version, two ids, the kind index with its server id, then the name's
// length and text. 300 is written low seven bits first, as 0xac 0x02, followed by cursor 4 and
// state 1.
TEST(GroupRecordTest, Layout) {
  Bytes want{0x01};
  for (uint8_t first : {0x01, 0x02}) {
    Bytes id = id_bytes(first);
    want.insert(want.end(), id.begin(), id.end());
  }
  want.push_back(0x02);  // kind: channel
  Bytes server = id_bytes(0x03);
  want.insert(want.end(), server.begin(), server.end());
  for (uint8_t b : std::initializer_list<uint8_t>{0x02, 'a', 'b', 0xac, 0x02, 0x04, 0x01})
    want.push_back(b);
  EXPECT_EQ(channel_record().to_versioned(), want);
  EXPECT_EQ(GroupRecord::from_versioned(want).value(), channel_record());
}

TEST(GroupRecordTest, ListingReadsEveryRecordAndLeavesOutOneBadValue) {
  const Bytes good = channel_record().to_versioned();
  Bytes kind3 = good;
  // Offset 33 is the kind index: one version byte plus two 16-byte ids come before it.
  kind3[33] = 0x03;
  Bytes state3 = good;
  state3.back() = 0x03;
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes version2 = good;
  version2[0] = 0x02;
  struct Case {
    const char* why;
    std::optional<Bytes> bad;
  };
  const Case cases[] = {
      {"all good", std::nullopt},       {"kind index 3", kind3},      {"state index 3", state3},
      {"a byte after state", trailing}, {"version byte 2", version2}, {"empty value", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrafficWorld w;
    GroupRecord conversation;
    conversation.room = Id16{0x09};
    conversation.kind = records::group_kind::Kind0{};
    w.put_record(conversation);
    w.put_record(channel_record());
    // This tests the optional, not the bytes, so the empty value still counts as a bad entry and
    // is written.
    if (c.bad) {
      w.with_session([&](UnlockedSession& s) {
        // Written raw, past the record codec, and under a room of its own so that it replaces
        // neither good record.
        ASSERT_TRUE(s.identity().store->kv_put(kGroupRecordsNs, Id16{0x0b}, *c.bad));
      });
    }
    // A bad entry is left out and counted; the good ones are listed.
    size_t unreadable = 0;
    auto listed = w.with_session(
        [&](UnlockedSession& s) { return list_group_records(*w.engine, s, &unreadable); });
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(unreadable, c.bad ? 1u : 0u);
    std::vector<GroupRecord> got = *listed;
    // Sorting by room puts 0x01 before 0x09, so the check does not depend on the listing's order.
    std::sort(got.begin(), got.end(),
              [](const GroupRecord& a, const GroupRecord& b) { return a.room < b.room; });
    EXPECT_EQ(got, (std::vector<GroupRecord>{channel_record(), conversation}));
  }
}

}  // namespace
}  // namespace orv::engine
