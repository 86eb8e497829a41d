// What the relay serves that cannot be read costs only itself: real engines
// on the test relay, which answers the receiver's first page fetch with a
// reply built from the items it really holds and then broken, as a hostile
// or faulty relay would. The friend's messages around the bad spot still
// arrive, the pass does not fail, and whatever one pass could not reach the
// next one brings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/records/compact.h"
#include "core/records/versioned.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

const Bytes kOpensAsNoEnvelope{0xde, 0xad, 0xbe, 0xef};

// served_mailbox_items is m's mailbox from its start, as the relay serves it.
std::vector<relay::MailboxItem> served_mailbox_items(GroupMember& m) {
  return m.with_session([&](UnlockedSession& s) {
    auto token = m.engine->session_cache().relay_session_token({}, s.identity().keys, s.identity().device_id, false);
    EXPECT_TRUE(token.has_value());
    if (!token) return std::vector<relay::MailboxItem>{};
    auto page = m.engine->relay().get_mailbox({}, relay::KeyRef(token->span()), 0);
    EXPECT_TRUE(page.has_value() && page->whole);
    return page ? page->items : std::vector<relay::MailboxItem>{};
  });
}

std::vector<std::string> page_room_texts(GroupMember& m, const Id16& room) {
  auto list = load_room_messages(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (const RoomMessage& msg : *list) out.push_back(msg.content ? msg.content->text : "<deleted>");
  return out;
}

// Broken: how the first page reply is broken at the item `bad` (the item
// whose body opens as no envelope); `before` are the items ahead of it.
enum class Broken {
  kNothing,          // the relay serves what it holds
  kRecordFlag,       // bad's record has a flag that is no boolean, then the reply ends
  kCutInNumber,      // the reply ends inside bad's sequence number
  kNoPage,           // the reply is no page at all (an unknown version byte)
};

Bytes broken_reply(Broken how, const std::vector<relay::MailboxItem>& before, const relay::MailboxItem& bad) {
  if (how == Broken::kNoPage) return Bytes{0x02, 0x00};
  records::CompactWriter w(Bytes{records::kRecordVersion});
  w.length(before.size() + 2);
  for (const relay::MailboxItem& item : before) item.encode(w);
  if (how == Broken::kRecordFlag) {
    w.u64(bad.sequence);
    w.u64(bad.received_at_ms);
    w.u8(2);
  } else {
    w.u8(0xff);
  }
  return std::move(w).take();
}

TEST(MailboxPages, ABadSpotInAPageCostsOnlyItself) {
  struct Row {
    const char* why;
    Broken how;
    // first_pass: the friend's messages the receiver shows after one pass.
    std::vector<std::string> first_pass;
    // bad_waits: the bad item is still on the relay after that pass.
    bool bad_waits;
  };
  const std::vector<std::string> all = {"one", "two", "three"};
  const Row rows[] = {
      {"an item that opens as no envelope is acknowledged and passed", Broken::kNothing, all, false},
      {"a record that does not decode is stepped over by its number and left", Broken::kRecordFlag, all, true},
      {"a reply cut inside a number keeps what came before it", Broken::kCutInNumber, {"one"}, true},
      {"a reply that is no page at all fails nothing", Broken::kNoPage, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(2);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    w.publish_all();
    w.befriend(a, b);
    const Id16 dm = rooms::dm_room_id(a.identity, b.identity);
    auto send = [&](std::string_view text) {
      auto sent = post_message(*b.engine, dm, Bytes(text.begin(), text.end()), std::nullopt, {});
      ASSERT_TRUE(sent.has_value()) << sent.error().code();
    };

    send("one");
    const uint64_t bad_seq = w.server->inject_mailbox_item(a.identity, w.clock->now_unix_ms(), false, kOpensAsNoEnvelope);
    ASSERT_NE(bad_seq, 0u);
    send("two");
    send("three");

    const std::vector<relay::MailboxItem> items = served_mailbox_items(a);
    auto bad = std::find_if(items.begin(), items.end(), [&](const relay::MailboxItem& i) { return i.sequence == bad_seq; });
    ASSERT_NE(bad, items.end());
    ASSERT_EQ(items.end() - bad, 3) << "the two later messages follow the bad item";
    if (row.how != Broken::kNothing) {
      const std::vector<relay::MailboxItem> before(items.begin(), bad);
      w.server->set_fault(test_relay::RouteId::kGetMailbox,
                          test_relay::FaultMode::raw_body(broken_reply(row.how, before, *bad)).for_times(1));
    }

    w.mailbox_pass(a);  // fails the test when the pass fails
    EXPECT_EQ(page_room_texts(a, dm), row.first_pass);
    const std::vector<uint64_t> waiting = w.server->mailbox_sequences(a.identity);
    EXPECT_EQ(std::count(waiting.begin(), waiting.end(), bad_seq), row.bad_waits ? 1 : 0);
    if (row.how == Broken::kRecordFlag) {
      EXPECT_EQ(waiting, std::vector<uint64_t>{bad_seq}) << "all else acknowledged";
    }

    // The relay serves what it holds again: the next pass brings the rest,
    // each message once, and gives the bad item up.
    w.mailbox_pass(a);
    EXPECT_EQ(page_room_texts(a, dm), all);
    EXPECT_EQ(w.server->mailbox_sequences(a.identity), std::vector<uint64_t>{});
  }
}

}  // namespace
}  // namespace orv::engine
