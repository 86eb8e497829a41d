// One stored entry that does not read (a trust book, a group record, an
// outbox item) holds back only what needs it: the pass says Storage, and
// every other message, group and Welcome still moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/groups/commits.h"
#include "core/engine/groups/group_conversations.h"
#include "core/engine/groups/group_records.h"
#include "core/engine/inbox/mailbox.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/rooms/post.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/trust/trust_book.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

// The tests rely on these bytes failing to read as a trust book, a group record or an outbox item.
const Bytes kJunk{0x01, 0xff, 0xff, 0xff, 0x07};

// Writes straight into the member's store, past the code that would normally encode the entry. A
// failed ASSERT returns only from the lambda, so the calling test runs on.
void put_junk(GroupMember& m, std::string_view ns, ByteView key) {
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(ns, key, kJunk); }));
}

// EXPECT is used because ASSERT cannot return from a function with a value. A failed load counts
// as 0, so the callers' checks for one message fail too.
size_t messages_in(GroupMember& m, const Id16& room) {
  auto msgs = load_room_messages(*m.engine, room);
  EXPECT_TRUE(msgs.has_value());
  return msgs ? msgs->size() : 0;
}

TEST(BadStoredEntries, OneBadEntryHoldsBackOnlyWhatNeedsIt) {
  struct Row {
    const char* why;
    std::string_view ns;
    Bytes key;
  };
  const Row rows[] = {
      {"a trust book that does not read", trust::kTrustNamespace, Bytes(trust::kTrustBookKey.begin(), trust::kTrustBookKey.end())},
      {"a group record that does not read", kGroupRecordsNs, Bytes(16, 0x00)},
  };
  // Each row gets a fresh world, so one row's junk cannot affect the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    w.publish_all();
    w.befriend_all();
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    auto made = create_group(*a.engine, {b.identity}, "pair");
    ASSERT_TRUE(made.has_value()) << made.error().code();
    const Id16 group = *made;
    // This pass takes in the Welcome, so b holds the group before posting to it below.
    w.mailbox_pass(b);
    ASSERT_TRUE(GroupWorld::record(b, group).has_value());

    // Placed only after befriending and group creation, so the setup runs on readable entries and
    // just the inbox passes meet the junk.
    put_junk(a, row.ns, row.key);
    const Id16 dm = rooms::dm_room_id(a.identity, b.identity);
    ASSERT_TRUE(post_message(*b.engine, dm, Bytes{'h', 'i'}, std::nullopt, {}).has_value());
    ASSERT_TRUE(post_message(*b.engine, group, Bytes{'y', 'o'}, std::nullopt, {}).has_value());
    // The second pass shows that the error comes back while the junk stays stored, and that
    // messages are not taken in twice.
    for (int pass = 0; pass < 2; ++pass) {
      // Said on every pass, and no pass stops at it.
      auto passed = process_inbox(*a.engine);
      ASSERT_FALSE(passed.has_value());
      EXPECT_EQ(passed.error(), EngineError::storage());
    }
    // Exactly one is expected after two passes: 0 would mean the junk held the message back, 2
    // that it was stored again.
    EXPECT_EQ(messages_in(a, dm), 1u) << "the friend's message";
    EXPECT_EQ(messages_in(a, group), 1u) << "the group's message";
  }
}

TEST(BadStoredEntries, AnOutboxItemThatDoesNotReadGoesAndTheWelcomesBehindItStillLeave) {
  ConversationWorld w(2);
  w.publish_all();
  w.befriend_all();
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  // Listed before any real item: the lowest room id and recipient.
  const Bytes first_key(48, 0x00);
  // Has to be in the outbox before create_group queues its Welcome there. Member a runs no inbox
  // pass in this test, so sending the Welcome and dropping the junk both rest on create_group.
  put_junk(a, kOutboxNs, first_key);
  auto made = create_group(*a.engine, {b.identity}, "pair");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  w.mailbox_pass(b);
  EXPECT_TRUE(GroupWorld::record(b, *made).has_value()) << "the Welcome behind the bad item";
  auto left = a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kOutboxNs, first_key); });
  // The outer result says the read worked and the inner optional whether the key exists, so a
  // failed read cannot pass for a removed item.
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value()) << "the bad item is gone";
}

}  // namespace
}  // namespace orv::engine
