// What waits in a mailbox holds nothing back: real engines on the test
// relay, where a stranger who is signed in fills a person's mailbox through
// the request door with valid envelopes dated thirty days ahead. Each is
// retried within its day, yet a friend's direct message behind them, however
// many there are, arrives in the first pass that can see it, in the same
// session or after a lock, an unlock or a restart, and every one of them is
// still given up once its day is over.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/relay/limits.h"
#include "core/storage/store.h"
#include "test-relay/routes.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

constexpr size_t kFlood = 10'000;
constexpr size_t kLargeFlood = 50'000;
constexpr uint64_t kThirtyDaysMs = 30 * kRetryDayMs;

// flood_mailbox puts `count` envelopes from `from` into `to`'s mailbox as the
// relay takes them from anyone signed in: each sealed to `to`, signed by
// `from`'s identity, a friend request dated thirty days ahead of the clock.
void flood_with_waiting_items(ConversationWorld& w, GroupMember& from, GroupMember& to, size_t count) {
  const Key32 to_x25519 = to.with_session([](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  const uint64_t dated = w.clock->now_unix_ms() + kThirtyDaysMs;
  from.with_session([&](UnlockedSession& s) {
    for (size_t i = 0; i < count; ++i) {
      auto sealed = envelope::seal_envelope(s.identity().keys.signing(), from.device, to.identity,
                                            crypto::X25519PublicKey(to_x25519), dated,
                                            envelope::payload::FriendRequest{"person_c", Key32{0x0c}});
      ASSERT_TRUE(sealed.has_value());
      ASSERT_NE(w.server->inject_mailbox_item(to.identity, w.clock->now_unix_ms(), false, *sealed), 0u);
    }
  });
}

std::vector<std::string> flooded_room_texts(GroupMember& m, const Id16& room) {
  auto list = load_room_messages(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (const RoomMessage& msg : *list) out.push_back(msg.content ? msg.content->text : "<deleted>");
  return out;
}

// mailbox_reads counts the mailbox pages the relay has served.
uint64_t mailbox_page_reads(ConversationWorld& w) { return w.server->requests(test_relay::RouteId::kGetMailbox); }

// relock_from_vault locks m's engine and unlocks it again from its vault.
void relock_from_vault(GroupMember& m) {
  SessionGuard guard = m.engine->lock_session();
  m.engine->drop_unlocked_session(guard);
  m.engine->install_session(guard, testing::make_session(*m.engine, m.seed, 0, m.device));
}

// restart_engine drops m's engine and opens a new one over the same folder.
void restart_engine(ConversationWorld& w, GroupMember& m) {
  EngineConfig config = m.engine->config();
  {
    SessionGuard guard = m.engine->lock_session();
    m.engine->drop_unlocked_session(guard);
  }
  m.engine.reset();
  m.engine = Engine::create(std::move(config), w.ack_switches[&m], w.clock);
  SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, testing::make_session(*m.engine, m.seed, 0, m.device));
}

// send_hi_to has a send "hi" to b.
void send_hi_to(GroupMember& a, GroupMember& b) {
  auto sent = post_message(*a.engine, rooms::dm_room_id(a.identity, b.identity), Bytes{'h', 'i'}, std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
}

// passes_until_shown runs m's passes until the room shows a message, at most
// `most` of them; the number run, or most + 1 when it never showed.
int passes_until_shown(ConversationWorld& w, GroupMember& m, const Id16& room, int most) {
  for (int pass = 1; pass <= most; ++pass) {
    w.mailbox_pass(m);
    if (!flooded_room_texts(m, room).empty()) return pass;
  }
  return most + 1;
}

// A pass reads what it has not met before what it met, to the mailbox's
// end, and keeps its place in the store; so a flood of any size, met or
// not, in this session or an earlier one, costs the message at most one
// pass, and reading again what was met costs each pass at most
// kMaxRetryFetches pages.
TEST(MailboxWindow, AFloodOfWaitingItemsHoldsNoMessageBack) {
  enum class Between : uint8_t { kNothing, kRelock, kRestart };
  struct Row {
    const char* why;
    size_t flood;
    // met_first: the receiver's pass meets the flood before the message is
    // sent.
    bool met_first;
    // between: what happens to the receiver's engine after that pass.
    Between between;
    // give_up: the day is run out and every waiting item given up (the
    // larger floods leave that to the rows of the smaller one, which
    // reads the same way in fewer items).
    bool give_up;
  };
  const Row rows[] = {
      {"flood and message both new", kFlood, false, Between::kNothing, true},
      {"a larger flood and the message both new", kLargeFlood, false, Between::kNothing, false},
      {"the flood was met in this session", kFlood, true, Between::kNothing, true},
      {"the flood was met before a lock and an unlock", kFlood, true, Between::kRelock, true},
      {"a larger flood was met before a lock and an unlock", kLargeFlood, true, Between::kRelock, false},
      {"the flood was met before a restart", kFlood, true, Between::kRestart, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& stranger = w[2];
    w.publish_all();
    w.befriend(a, b);
    const Id16 dm = rooms::dm_room_id(a.identity, b.identity);

    flood_with_waiting_items(w, stranger, b, row.flood);
    if (row.met_first) {
      w.mailbox_pass(b);
      ASSERT_EQ(w.server->mailbox_sequences(b.identity).size(), row.flood) << "the flood waits within its day";
      if (row.between == Between::kRelock) relock_from_vault(b);
      if (row.between == Between::kRestart) restart_engine(w, b);
    }
    send_hi_to(a, b);

    const uint64_t reads_before = mailbox_page_reads(w);
    ASSERT_EQ(passes_until_shown(w, b, dm, 2), 1) << "the message comes in the first pass";
    if (row.met_first) {
      // The new items' page, the end, and the met items read again.
      EXPECT_LE(mailbox_page_reads(w) - reads_before, static_cast<uint64_t>(kMaxRetryFetches) + 2);
    }
    // The message is taken and acknowledged; the flood still waits.
    EXPECT_EQ(w.server->mailbox_sequences(b.identity).size(), row.flood);
    if (!row.give_up) continue;

    // Once their day is over every waiting item comes round again and is
    // given up, each pass reading at most kMaxRetryFetches pages of them.
    w.clock->advance(kRetryDayMs + 1);
    const size_t per_pass = static_cast<size_t>(kMaxRetryFetches) * relay::kPageItemLimit;
    // One more for the page that finds the end of the met items.
    const size_t passes = (row.flood + per_pass - 1) / per_pass + 2;
    for (size_t pass = 0; pass < passes; ++pass) w.mailbox_pass(b);
    EXPECT_EQ(w.server->mailbox_sequences(b.identity), std::vector<uint64_t>{});
    EXPECT_EQ(flooded_room_texts(b, dm), std::vector<std::string>{"hi"});
  }
}

// The stored place is all a new session has: one that is missing or does
// not hold reads the mailbox from its start, every waiting item as new, so
// none is skipped; one that reads on past the mailbox's end (a relay that
// numbers afresh) still meets the waiting message as the met items come
// round, and then comes down to the mailbox's end.
TEST(MailboxWindow, AStoredPlaceThatDoesNotHoldReadsFromTheStart) {
  constexpr size_t kWaiting = 1'500;
  struct Row {
    const char* why;
    std::optional<Bytes> stored;  // none: the entry is deleted
    // from_start: the first pass reads every waiting item as new.
    bool from_start;
  };
  StoredMailboxPlace crossed;
  crossed.met_through = 5;
  crossed.retry_from = 6;
  StoredMailboxPlace beyond;
  beyond.met_through = 1'000'000;
  const Row rows[] = {
      {"missing", std::nullopt, true},
      {"bytes that do not read", Bytes{0x01, 0xff, 0xff}, true},
      {"retry_from past met_through", crossed.to_versioned(), true},
      {"past the mailbox's end", beyond.to_versioned(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    GroupMember& stranger = w[2];
    w.publish_all();
    w.befriend(a, b);
    const Id16 dm = rooms::dm_room_id(a.identity, b.identity);

    flood_with_waiting_items(w, stranger, b, kWaiting);
    w.mailbox_pass(b);  // meets the flood and stores the place
    send_hi_to(a, b);
    relock_from_vault(b);
    Bytes key(b.device.begin(), b.device.end());
    key.insert(key.end(), b.engine->config().relay_id.begin(), b.engine->config().relay_id.end());
    b.with_session([&](UnlockedSession& s) {
      if (row.stored) {
        ASSERT_TRUE(s.identity().store->kv_put(kMailboxPlaceNs, key, *row.stored).has_value());
      } else {
        ASSERT_TRUE(s.identity().store->kv_delete(kMailboxPlaceNs, key).has_value());
      }
    });

    const uint64_t reads_before = mailbox_page_reads(w);
    const size_t round = (kWaiting + kMaxRetryFetches * relay::kPageItemLimit - 1) /
                         (kMaxRetryFetches * relay::kPageItemLimit);
    const int shown = passes_until_shown(w, b, dm, static_cast<int>(round) + 1);
    if (row.from_start) {
      EXPECT_EQ(shown, 1);
      EXPECT_GT(mailbox_page_reads(w) - reads_before, kWaiting / relay::kPageItemLimit);
    } else {
      EXPECT_LE(shown, static_cast<int>(round) + 1) << "the met items come round to the message";
    }
    EXPECT_EQ(w.server->mailbox_sequences(b.identity).size(), kWaiting);
    // Whatever the place was, the next message comes in the next pass.
    auto again = post_message(*a.engine, dm, Bytes{'t', 'w', 'o'}, std::nullopt, {});
    ASSERT_TRUE(again.has_value()) << again.error().code();
    w.mailbox_pass(b);
    EXPECT_EQ(flooded_room_texts(b, dm), (std::vector<std::string>{"hi", "two"}));
  }
}

// An item that waits behind the flood is read again as the passes go round
// the waiting items, and taken once it can be: here a message from a device
// the sender's list does not name yet, until the list is published.
TEST(MailboxWindow, AMessageWaitingBehindAFloodComesRoundAgain) {
  ConversationWorld w(3);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  GroupMember& stranger = w[2];
  w.publish_all();
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  w.befriend(a, b);
  const Id16 dm = rooms::dm_room_id(a.identity, b.identity);

  flood_with_waiting_items(w, stranger, a, kFlood);
  auto sent = post_message(*b2.engine, dm, Bytes{'l', 'a', 't', 'e'}, std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  // The first pass meets the flood and the message, which waits for a list
  // that names its device; the second reads met items again.
  w.mailbox_pass(a);
  w.mailbox_pass(a);
  ASSERT_EQ(flooded_room_texts(a, dm), std::vector<std::string>{});
  ASSERT_EQ(w.server->mailbox_sequences(a.identity).size(), kFlood + 1);

  w.publish_list(b);
  const size_t per_pass = static_cast<size_t>(kMaxRetryFetches) * relay::kPageItemLimit;
  const size_t passes = (kFlood + per_pass - 1) / per_pass + 1;
  for (size_t pass = 0; pass < passes; ++pass) w.mailbox_pass(a);
  EXPECT_EQ(flooded_room_texts(a, dm), std::vector<std::string>{"late"});
  EXPECT_EQ(w.server->mailbox_sequences(a.identity).size(), kFlood);
}

}  // namespace
}  // namespace orv::engine
