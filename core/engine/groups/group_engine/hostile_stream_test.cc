// A hostile relay serving a group's stream: messages of a kept past epoch
// from a member the commit that closed it took out, and the honest traffic
// around them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/group_stream_testing.h"
#include "core/mls/key_package.h"
#include "core/relay/records_error.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;
using stream_testing::seal_at_held_epoch;

bool shows(GroupMember& m, const Id16& room, const std::string& text) {
  const std::vector<std::string> texts = GroupWorld::texts(m, room);
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A, B and C hold a group; A takes C out. The relay then serves, after the
// removal commit, messages sealed at the epoch before it: C's, sealed with
// the keys C still holds, and B's, sent before B read the commit.
TEST(HostileGroupStream, APastEpochMessageIsTakenOnlyFromASenderStillInTheGroup) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  const std::optional<Id16> made = stream_testing::befriended_room(w, a, {&b, &c}, "trio", {&b, &c});
  ASSERT_TRUE(made.has_value());
  const Id16 room = *made;
  ASSERT_EQ(GroupWorld::members(c, room).size(), 3u);

  ASSERT_TRUE(remove_from_group(*a.engine, room, {c.identity}).has_value());
  const std::optional<GroupRecord> record = GroupWorld::record(a, room);
  ASSERT_TRUE(record.has_value());
  struct Row {
    const char* why;
    GroupMember* sender;
    std::string text;
    bool taken;
  };
  const Row rows[] = {
      {"the removed member, with the keys it kept", &c, "from the removed member", false},
      {"a member still in the group that had not read the commit", &b, "from a member", true},
  };
  for (const Row& row : rows) {
    const Bytes sealed = seal_at_held_epoch(*row.sender, room, row.text);
    ASSERT_TRUE(w.server->append_group_item(record->relay_group, false, sealed).has_value());
  }
  w.mailbox_pass(a);
  w.mailbox_pass(b);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(shows(a, room, row.text), row.taken);
    if (row.sender != &b) {
      EXPECT_EQ(shows(b, room, row.text), row.taken);
    }
  }
  // The group goes on for those left in it.
  EXPECT_EQ(GroupWorld::members(a, room), GroupWorld::members(b, room));
  EXPECT_EQ(GroupWorld::members(a, room).size(), 2u);
  GroupWorld::check_converged(room, {&a, &b}, "after the removal");
}

// B joins a group and A later takes B out. The relay then serves B's old
// Welcome again: its key package is spent, and the room is one B was in.
TEST(HostileGroupStream, AWelcomeServedAgainForALeftRoomIsPassedOverQuietly) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  auto made = create_group(*a.engine, {b.identity}, "pair");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  // The hostile relay keeps the Welcome whatever B acknowledges.
  w.server->set_fault(test_relay::RouteId::kPostMailboxAck,
                      test_relay::FaultMode::with_status(
                          500, relay::encode_refusal(records::RelayErrorCode::kInternal, "kept")));
  w.mailbox_pass(b);
  ASSERT_TRUE(GroupWorld::record(b, room).has_value());
  ASSERT_TRUE(remove_from_group(*a.engine, room, {b.identity}).has_value());
  w.mailbox_pass(b);
  ASSERT_EQ(GroupWorld::record(b, room)->state, GroupState::kLeft);
  w.server->clear_fault(test_relay::RouteId::kPostMailboxAck);

  const std::vector<EngineEvent> events = w.mailbox_pass(b);
  for (const EngineEvent& e : events) {
    EXPECT_FALSE(std::holds_alternative<event::WelcomeUnreadable>(e)) << "told again about a room it left";
  }
  EXPECT_EQ(GroupWorld::record(b, room)->state, GroupState::kLeft);
  EXPECT_TRUE(w.server->mailbox_sequences(b.identity).empty()) << "passed over and acknowledged";
}

size_t held_key_packages(GroupMember& m) {
  auto ctx = m.with_session([&](UnlockedSession& s) { return load_mls_context(*m.engine, s); });
  EXPECT_TRUE(ctx.has_value());
  if (!ctx) return 0;
  const Bytes prefix = mls::storage_key(mls::StorageKind::kKeyPackage, {});
  size_t n = 0;
  for (const auto& [key, value] : ctx->storage->entries()) {
    if (key.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin())) ++n;
  }
  return n;
}

// A relay that keeps answering that no key package is left, whether it
// takes the uploads or refuses them, cannot make the device keep more and
// more private key packages.
TEST(HostileGroupStream, ARelayThatAlwaysWantsKeyPackagesCannotGrowTheKeptState) {
  struct Row {
    const char* why;
    bool refuse_uploads;
    size_t at_most;  // held after ten top-ups
  };
  const Row rows[] = {
      {"uploads taken: bounded", false, kMaxHeldKeyPackages},
      // Besides the last-resort package, made once and sent again.
      {"uploads refused: the same packages are offered again", true, 2 + kKeyPackageTarget + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    w.publish_all();
    w.befriend_all();
    GroupMember& a = w[0];
    relay::KeyCounts none;
    none.one_time_keys = 50;
    none.key_packages = 0;
    w.server->set_fault(test_relay::RouteId::kGetKeyPackageCount, test_relay::FaultMode::raw_body(none.to_versioned()));
    if (row.refuse_uploads) {
      w.server->set_fault(test_relay::RouteId::kPutKeyPackages, test_relay::FaultMode::with_status(400));
    }
    for (int i = 0; i < 10; ++i) {
      a.with_session([&](UnlockedSession& s) {
        top_up_device_keys(*a.engine, s, {});
        return 0;
      });
    }
    EXPECT_LE(held_key_packages(a), row.at_most);
    EXPECT_GE(held_key_packages(a), kKeyPackageTarget);

    // Honest again: the next upload goes through, and a friend who claims
    // one of the packages brings the device into a group.
    w.server->clear_faults();
    ASSERT_TRUE(a.with_session([&](UnlockedSession& s) {
                   return publish_key_packages(*a.engine, s, KeyPlan{0, kKeyPackageTarget, true}, {});
                 }).has_value());
    auto made = create_group(*w[1].engine, {a.identity}, "after");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    w.mailbox_pass(a);
    EXPECT_TRUE(GroupWorld::record(a, *made).has_value());
  }
}

}  // namespace
}  // namespace orv::engine
