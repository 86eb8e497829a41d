// What waits in a mailbox holds nothing back: real engines on the test
// relay, where a stranger who is signed in fills a person's mailbox through
// the request door with valid envelopes dated thirty days ahead. Each is
// retried within its day, yet a friend's direct message behind them arrives
// in the pass after the one that met them, and every one of them is still
// given up once its day is over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/inbox/mailbox.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/rooms/post.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/relay/limits.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

constexpr size_t kFlood = 10'000;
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

TEST(MailboxWindow, AFloodOfWaitingItemsHoldsNoMessageBack) {
  struct Row {
    const char* why;
    // met_first: the receiver's pass meets the flood before the message is
    // sent.
    bool met_first;
    // passes: the receiver's passes after the send by which it shows.
    int passes;
  };
  const Row rows[] = {
      {"the flood was met by an earlier pass: the next pass brings the message", true, 1},
      {"flood and message both new: the pass after the one that met the flood brings it", false, 2},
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

    flood_with_waiting_items(w, stranger, b, kFlood);
    if (row.met_first) {
      w.mailbox_pass(b);
      ASSERT_EQ(w.server->mailbox_sequences(b.identity).size(), kFlood) << "the flood waits within its day";
    }
    auto sent = post_message(*a.engine, dm, Bytes{'h', 'i'}, std::nullopt, {});
    ASSERT_TRUE(sent.has_value()) << sent.error().code();

    for (int pass = 0; pass < row.passes; ++pass) w.mailbox_pass(b);
    EXPECT_EQ(flooded_room_texts(b, dm), std::vector<std::string>{"hi"});
    // The message is taken and acknowledged; the flood still waits.
    EXPECT_EQ(w.server->mailbox_sequences(b.identity).size(), kFlood);

    // Once their day is over every waiting item comes round again and is
    // given up, each pass reading at most kMaxRetryFetches pages of them.
    w.clock->advance(kRetryDayMs + 1);
    const size_t per_pass = static_cast<size_t>(kMaxRetryFetches) * relay::kPageItemLimit;
    const size_t passes = (kFlood + per_pass - 1) / per_pass + 1;
    for (size_t pass = 0; pass < passes; ++pass) w.mailbox_pass(b);
    EXPECT_EQ(w.server->mailbox_sequences(b.identity), std::vector<uint64_t>{});
    EXPECT_EQ(flooded_room_texts(b, dm), std::vector<std::string>{"hi"});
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
  // The first pass meets the flood, the second the message, which waits
  // for a list that names its device.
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
