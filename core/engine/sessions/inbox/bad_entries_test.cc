// One stored entry that does not read (a trust book, a group record, an
// outbox item) holds back only what needs it: it is told once in the
// session (a trust book by the first pass answering Storage, a group record
// or outbox item by one RoomChanged for its room), later passes succeed, and
// every other message, group and Welcome still moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/hub/events.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/trust/trust_book.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

const Bytes kJunk{0x01, 0xff, 0xff, 0xff, 0x07};

void put_junk(GroupMember& m, std::string_view ns, ByteView key) {
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put(ns, key, kJunk); }));
}

// heard_changes counts the RoomChanged events for room queued on sub, and
// empties it.
size_t heard_changes(EngineEventSubscription& sub, const Id16& room) {
  size_t n = 0;
  for (auto got = sub.try_recv(); got.has_value(); got = sub.try_recv()) {
    const auto* e = std::get_if<EngineEvent>(&*got);
    EXPECT_NE(e, nullptr) << "no event may be lost";
    const auto* changed = e ? std::get_if<event::RoomChanged>(e) : nullptr;
    if (changed && changed->room == room) ++n;
  }
  return n;
}

size_t messages_in(GroupMember& m, const Id16& room) {
  auto msgs = load_room_messages(*m.engine, room);
  EXPECT_TRUE(msgs.has_value());
  return msgs ? msgs->size() : 0;
}

TEST(BadStoredEntries, OneBadEntryIsToldOnceAndHoldsBackOnlyWhatNeedsIt) {
  const Id16 bad_room{};  // the key the bad group record is stored under
  struct Row {
    const char* why;
    std::string_view ns;
    Bytes key;
    // What each of three passes says: its error ("" for none) and how many
    // RoomChanged events it raised for the bad record's room.
    std::vector<std::string> said;
  };
  const Row rows[] = {
      {"a trust book that does not read: read as one with no entry, no pass fails",
       trust::kTrustNamespace,
       Bytes(trust::kTrustBookKey.begin(), trust::kTrustBookKey.end()),
       {"ok, 0 changes", "ok, 0 changes", "ok, 0 changes"}},
      {"a group record that does not read: one RoomChanged for its room",
       kGroupRecordsNs,
       Bytes(bad_room.begin(), bad_room.end()),
       {"ok, 1 changes", "ok, 0 changes", "ok, 0 changes"}},
  };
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
    w.mailbox_pass(b);
    ASSERT_TRUE(GroupWorld::record(b, group).has_value());

    put_junk(a, row.ns, row.key);
    auto sub = subscribe_engine_events(*a.engine);
    const Id16 dm = rooms::dm_room_id(a.identity, b.identity);
    std::vector<std::string> said;
    for (int pass = 0; pass < 3; ++pass) {
      // The friend and the group keep talking across the passes.
      const Bytes text{'m', static_cast<uint8_t>('0' + pass)};
      ASSERT_TRUE(post_message(*b.engine, dm, text, std::nullopt, {}).has_value());
      ASSERT_TRUE(post_message(*b.engine, group, text, std::nullopt, {}).has_value());
      auto passed = process_inbox(*a.engine);
      said.push_back((passed ? std::string("ok") : std::string(passed.error().display())) + ", " +
                     std::to_string(heard_changes(sub, bad_room)) + " changes");
      EXPECT_EQ(messages_in(a, dm), size_t(pass + 1)) << "the friend's messages";
      EXPECT_EQ(messages_in(a, group), size_t(pass + 1)) << "the group's messages";
    }
    EXPECT_EQ(said, row.said);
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
  const Id16 bad_room{};
  put_junk(a, kOutboxNs, first_key);
  auto sub = subscribe_engine_events(*a.engine);
  auto made = create_group(*a.engine, {b.identity}, "pair");
  ASSERT_TRUE(made.has_value()) << made.error().code();
  w.mailbox_pass(b);
  EXPECT_TRUE(GroupWorld::record(b, *made).has_value()) << "the Welcome behind the bad item";
  auto left = a.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kOutboxNs, first_key); });
  ASSERT_TRUE(left.has_value());
  EXPECT_FALSE(left->has_value()) << "the bad item is gone";
  // Told once, when it went; the passes after it neither say it again nor
  // fail over it.
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(process_inbox(*a.engine).has_value());
  EXPECT_EQ(heard_changes(sub, bad_room), 1u);
}

}  // namespace
}  // namespace orv::engine
