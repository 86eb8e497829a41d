// The friend note's layout and the whole friend list between an account's
// devices: real engines and real mailbox passes over the test relay, with
// entries written into one device's store the way a device of an earlier
// version holds them (no note was ever sent for them).
#include "core/base/bytes.h"
#include "core/engine/state/friends/own_friends.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/conversations/posting/post.h"
#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/engine_fixture.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

TEST(OwnFriendsRecords, LayoutsAreKnown) {
  // A device of an earlier version reads the whole list with this reader:
  // the label, 0x00, the entries, the removals.
  OwnFriendsNote note;
  note.removed.push_back(Key32{0xab});
  const std::string want = std::string("6f7276616e652f76312f6f776e2d667269656e6473") + "00" + "00" +
                           "01" + "ab" + std::string(62, '0');
  EXPECT_EQ(hex_encode(encode_own_friends_note(note).span()), want);
  auto back = decode_own_friends_note(encode_own_friends_note(note).span());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, note);

  // Version 1, the count, each device id.
  const OwnFriendsWhole whole{{Id16{0xab}}};
  EXPECT_EQ(hex_encode(whole.to_versioned()), "0101ab" + std::string(30, '0'));
  auto whole_back = OwnFriendsWhole::from_versioned(whole.to_versioned());
  ASSERT_TRUE(whole_back.has_value());
  EXPECT_EQ(*whole_back, whole);
}

std::optional<FriendEntry> entry_for(GroupMember& m, const Key32& identity) {
  auto held = m.with_session(
      [&](UnlockedSession& s) { return load_friend(*s.identity().store, identity); });
  EXPECT_TRUE(held.has_value());
  return held ? *held : std::nullopt;
}

// Posts counts the mailbox deliveries the watched devices try.
struct Posts {
  void watch(ConversationWorld& w, GroupMember& d) {
    w.ack_switches[&d]->before_call = [this](test_relay::RouteId route) {
      if (route == test_relay::RouteId::kPostMailboxDelivery) ++tried;
    };
  }
  size_t tried = 0;
};

TEST(OwnFriends, AnEntryStoredBeforeNotesReachesEveryOwnDeviceOnce) {
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& c = w[1];
  // A1 and C are friends as an earlier version left them: the entries are
  // in the stores and no note was sent. A2 comes after and never had C.
  w.befriend(a1, c);
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_all();
  const std::optional<FriendEntry> on_a1 = entry_for(a1, c.identity);
  ASSERT_TRUE(on_a1.has_value());
  // What the account's mailbox holds: the notes sent and not yet taken by
  // every device.
  auto waiting = [&] { return w.server->mailbox_sequences(a1.identity).size(); };

  // A2's first pass publishes its keys; it has no entry to send. A1 then
  // sends its whole list, as one note, and A2 takes it.
  w.mailbox_pass(a2);
  EXPECT_EQ(waiting(), 0u);
  w.mailbox_pass(a1);
  EXPECT_EQ(waiting(), 1u);
  w.mailbox_pass(a2);
  std::optional<FriendEntry> got = entry_for(a2, c.identity);
  ASSERT_TRUE(got.has_value()) << "A2 never learnt of C";
  EXPECT_EQ(*got, *on_a1);

  // Later passes post nothing, however long it has been.
  Posts posts;
  posts.watch(w, a1);
  posts.watch(w, a2);
  for (int round = 0; round < 3; ++round) {
    w.clock->advance(86'400'000);
    w.mailbox_pass(a1);
    w.mailbox_pass(a2);
  }
  EXPECT_EQ(posts.tried, 0u);
  EXPECT_EQ(waiting(), 0u);

  // A device linked later gets the whole list from each device once, when
  // each first sees it on the own list.
  GroupMember& a3 = w.add_device("person_a", &a1);
  w.publish_list(a1);
  w.upload_packages(a3, 2);
  w.mailbox_pass(a3);
  EXPECT_EQ(waiting(), 0u);
  w.mailbox_pass(a1);
  EXPECT_EQ(waiting(), 1u);
  w.mailbox_pass(a2);
  EXPECT_EQ(waiting(), 2u) << "A2 took A1's list and sent its own";
  w.mailbox_pass(a3);
  got = entry_for(a3, c.identity);
  ASSERT_TRUE(got.has_value()) << "A3 never learnt of C";
  EXPECT_EQ(*got, *on_a1);
  posts.watch(w, a3);
  posts.tried = 0;
  for (int round = 0; round < 3; ++round) {
    w.clock->advance(86'400'000);
    for (GroupMember* d : {&a1, &a2, &a3}) w.mailbox_pass(*d);
  }
  EXPECT_EQ(posts.tried, 0u);
  EXPECT_EQ(waiting(), 0u);

  // A removal on A2 still reaches the other devices.
  ASSERT_TRUE(remove_friend(*a2.engine, records::hex32_string(c.identity)).has_value());
  w.mailbox_pass(a1);
  w.mailbox_pass(a3);
  EXPECT_FALSE(entry_for(a1, c.identity).has_value());
  EXPECT_FALSE(entry_for(a3, c.identity).has_value());
  EXPECT_FALSE(entry_for(a2, c.identity).has_value());
}

// removals renders the FriendRemoved events among `events` as
// "<username> by this account" or "<username> by them".
std::vector<std::string> removals(ConversationWorld& w, const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) {
    const auto* r = std::get_if<event::FriendRemoved>(&e);
    if (!r) continue;
    out.push_back(w.usernames[r->identity] +
                  (r->by == FriendRemover::kThisAccount ? " by this account" : " by them"));
  }
  return out;
}

// named gives m's identity the username it registered with and publishes
// its profile card, so that friend requests find it by name.
void named(ConversationWorld& w, GroupMember& m) {
  auto published = m.with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse(w.usernames[m.identity]);
    s.identity().account.state.display_name = w.usernames[m.identity];
    return publish_profile(*m.engine, s, {});
  });
  ASSERT_TRUE(published.has_value()) << published.error().display();
}

TEST(OwnFriends, ARemovalTellsWhetherThisAccountOrTheOtherPersonActed) {
  ConversationWorld w(3);
  GroupMember& a1 = w[0];
  GroupMember& b = w[1];
  GroupMember& c = w[2];
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_all();
  for (GroupMember* m : {&a1, &a2, &b, &c}) named(w, *m);
  // Both of A's devices see each other before any request goes.
  for (GroupMember* d : {&a2, &a1, &a2}) w.mailbox_pass(*d);

  // A1 asks B, A2 learns of the request, then A1 withdraws it: A2 hears
  // that this account took B away, B that the other side did.
  auto asked = send_friend_request(*a1.engine, "person_b");
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  w.mailbox_pass(a2);
  ASSERT_TRUE(entry_for(a2, b.identity).has_value()) << "A2 never learnt of the request";
  ASSERT_TRUE(remove_friend(*a1.engine, records::hex32_string(b.identity)).has_value());
  EXPECT_EQ(removals(w, w.mailbox_pass(a2)),
            (std::vector<std::string>{"person_b by this account"}));
  EXPECT_FALSE(entry_for(a2, b.identity).has_value());
  w.mailbox_pass(b);
  EXPECT_FALSE(entry_for(b, a1.identity).has_value());

  // A1 asks C and C declines: both of A's devices hear that C acted.
  asked = send_friend_request(*a1.engine, "person_c");
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  w.mailbox_pass(a2);
  ASSERT_TRUE(entry_for(a2, c.identity).has_value()) << "A2 never learnt of the request";
  w.mailbox_pass(c);
  ASSERT_TRUE(entry_for(c, a1.identity).has_value()) << "C never got the request";
  ASSERT_TRUE(remove_friend(*c.engine, records::hex32_string(a1.identity)).has_value());
  EXPECT_EQ(removals(w, w.mailbox_pass(a1)), (std::vector<std::string>{"person_c by them"}));
  EXPECT_EQ(removals(w, w.mailbox_pass(a2)), (std::vector<std::string>{"person_c by them"}));
  EXPECT_FALSE(entry_for(a1, c.identity).has_value());
  EXPECT_FALSE(entry_for(a2, c.identity).has_value());
}

// A removal on one device while another own device's whole list is on its
// way (sent because a new device was linked): the list holds the friend as
// it stood before the removal, and must not bring the friend back on any
// device. A genuine new friendship afterwards is taken everywhere.
TEST(OwnFriends, ARemovalWinsOverAWholeListCrossingIt) {
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& c = w[1];
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_all();
  for (GroupMember* m : {&a1, &a2, &c}) named(w, *m);
  w.befriend(a1, c);
  for (int round = 0; round < 2; ++round) {
    for (GroupMember* d : {&a1, &a2, &c}) w.mailbox_pass(*d);
  }
  ASSERT_TRUE(entry_for(a2, c.identity).has_value());

  // A3 is linked: A1 sees it first and sends its whole list, C in it, to
  // A2 and A3. Before A2 reads it, A2 removes C.
  GroupMember& a3 = w.add_device("person_a", &a1);
  w.publish_list(a1);
  w.upload_packages(a3, 2);
  w.mailbox_pass(a3);
  w.mailbox_pass(a1);
  w.clock->advance(1'000);
  ASSERT_TRUE(remove_friend(*a2.engine, records::hex32_string(c.identity)).has_value());
  EXPECT_FALSE(entry_for(a2, c.identity).has_value());

  // Whatever order the devices read their mailboxes in, and however many
  // whole lists go round, C stays removed on every own device.
  const std::vector<GroupMember*> orders[] = {{&a2, &a1, &a3}, {&a3, &a1, &a2}, {&a1, &a3, &a2}};
  for (const std::vector<GroupMember*>& order : orders) {
    w.clock->advance(kOwnDeviceRetryMaxWaitMs);
    for (GroupMember* d : order) w.mailbox_pass(*d);
    w.mailbox_pass(c);
  }
  const std::vector<std::pair<const char*, GroupMember*>> own = {{"A1", &a1}, {"A2", &a2}, {"A3", &a3}};
  for (const auto& [name, d] : own) EXPECT_FALSE(entry_for(*d, c.identity).has_value()) << "C came back on " << name;
  EXPECT_FALSE(entry_for(c, a1.identity).has_value()) << "C never heard of the removal";

  // A new friendship after the removal is taken on every device.
  w.clock->advance(1'000);
  auto asked = send_friend_request(*a1.engine, "person_b");
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  w.mailbox_pass(c);
  ASSERT_TRUE(entry_for(c, a1.identity).has_value()) << "C never got the new request";
  auto accepted = accept_friend_request(*c.engine, records::hex32_string(a1.identity));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();
  for (int round = 0; round < 2; ++round) {
    for (GroupMember* d : {&a1, &a2, &a3, &c}) w.mailbox_pass(*d);
  }
  for (const auto& [name, d] : own) {
    const std::optional<FriendEntry> e = entry_for(*d, c.identity);
    ASSERT_TRUE(e.has_value()) << "the new friendship is missing on " << name;
    EXPECT_EQ(e->state, FriendState::kFriends) << name;
  }
  EXPECT_EQ(entry_for(c, a1.identity)->state, FriendState::kFriends);
}

// damage_row damages m's row of `key` in `ns` in its database file.
void damage_row(GroupMember& m, std::string_view ns, ByteView key) {
  const storage::Index row =
      m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(ns, key); });
  testing::damage_kv_row(m.dir->path() + "/" + storage::Store::db_file_name(0), row);
}

// friends_of lists the usernames m's friend list shows, or its error.
std::string friends_of(GroupMember& m) {
  auto list = friend_list(*m.engine);
  if (!list) return "error " + std::string(list.error().code());
  std::string out;
  for (const FriendListItem& f : *list) out += f.username + ";";
  return out;
}

// told_damage: m's pass told, in an event, that its store is damaged.
bool told_damage(ConversationWorld& w, GroupMember& m) {
  bool told = false;
  for (const EngineEvent& e : w.mailbox_pass(m)) {
    if (const auto* n = std::get_if<event::AccountNotice>(&e)) told |= n->notice == AccountNotice::kStoreDamaged;
  }
  return told;
}

// OwnDamageCase: one of A1's rows that its other device A2 can give again.
struct OwnDamageCase {
  const char* why;
  std::string_view ns;
  bool friend_row;  // the row is A1's entry for C (else the whole-list mark)
};

// One damaged row of A1's, of those its other device A2 can give again.
// A1's pass tells the damage and sends A2 a note: for the friend entry, an
// ask for the whole list, which A2 answers, and A1's next pass writes C's
// entry in the damaged row's place; for the whole-list mark (which devices
// have A1's list), A1's list once more, and the mark in the row's place.
// The friend list, a message each way and a restart then work as before,
// and nothing more goes between A1 and A2.
class OwnDamagedRowTest : public ::testing::TestWithParam<OwnDamageCase> {};

TEST_P(OwnDamagedRowTest, IsGivenAgainByTheOtherDevice) {
  const OwnDamageCase& k = GetParam();
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& c = w[1];
  GroupMember& a2 = w.add_device("person_a", &a1);
  w.publish_all();
  for (GroupMember* m : {&a1, &a2, &c}) named(w, *m);
  w.befriend(a1, c);
  for (int round = 0; round < 2; ++round) {
    for (GroupMember* d : {&a1, &a2, &c}) w.mailbox_pass(*d);
  }
  const std::optional<FriendEntry> before = entry_for(a1, c.identity);
  ASSERT_TRUE(before.has_value());
  ASSERT_EQ(entry_for(a2, c.identity), before);
  ASSERT_EQ(friends_of(a1), "person_b;");

  const Bytes key = k.friend_row ? Bytes(c.identity.begin(), c.identity.end()) : to_bytes(kOwnFriendsWholeKey);
  auto row_reads = [&] {
    return a1.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(k.ns, key).has_value(); });
  };
  ASSERT_TRUE(row_reads());
  damage_row(a1, k.ns, key);
  ASSERT_FALSE(row_reads());
  EXPECT_EQ(friends_of(a1), k.friend_row ? "" : "person_b;") << "the damaged row costs only what it holds";
  auto waiting = [&] { return w.server->mailbox_sequences(a1.identity).size(); };
  EXPECT_TRUE(told_damage(w, a1));
  EXPECT_EQ(waiting(), 1u) << "A1 sent its other device a note";
  w.mailbox_pass(a2);
  w.mailbox_pass(a1);
  EXPECT_TRUE(row_reads()) << "written again in the damaged row's place";
  const std::optional<FriendEntry> after = entry_for(a1, c.identity);
  ASSERT_TRUE(after.has_value()) << "C's entry was not rebuilt";
  EXPECT_EQ(*after, *before);
  EXPECT_EQ(friends_of(a1), "person_b;");
  w.mailbox_pass(a2);
  EXPECT_EQ(waiting(), 0u) << "nothing more goes between A1 and A2";

  const Id16 room = rooms::dm_room_id(a1.identity, c.identity);
  for (const char* when : {"now", "after a restart"}) {
    SCOPED_TRACE(when);
    auto from_a = post_op(*a1.engine, room,
                          records::room_op::Message{rooms::testing::text_body(std::string("from a, ") + when),
                                                    std::nullopt, {}});
    ASSERT_TRUE(from_a.has_value()) << from_a.error().display();
    auto from_c = post_op(*c.engine, room,
                          records::room_op::Message{rooms::testing::text_body(std::string("from c, ") + when),
                                                    std::nullopt, {}});
    ASSERT_TRUE(from_c.has_value()) << from_c.error().display();
    w.mailbox_pass(c);
    EXPECT_FALSE(told_damage(w, a1)) << "nothing damaged is met again";
    auto on_a = load_room_messages(*a1.engine, room);
    ASSERT_TRUE(on_a.has_value());
    auto on_c = load_room_messages(*c.engine, room);
    ASSERT_TRUE(on_c.has_value());
    const auto holds = [](const std::vector<RoomMessage>& list, const std::string& text) {
      return std::any_of(list.begin(), list.end(),
                         [&](const RoomMessage& m) { return m.content && m.content->text == text; });
    };
    EXPECT_TRUE(holds(*on_a, std::string("from c, ") + when));
    EXPECT_TRUE(holds(*on_c, std::string("from a, ") + when));
    // A new session over the same files: the store is opened again and
    // nothing read before is held in memory.
    SessionGuard guard = a1.engine->lock_session();
    a1.engine->drop_unlocked_session(guard);
    a1.engine->install_session(guard, testing::make_session(*a1.engine, a1.seed, 0, a1.device));
  }
}

INSTANTIATE_TEST_SUITE_P(
    OneRowOfA1, OwnDamagedRowTest,
    ::testing::Values(OwnDamageCase{"her entry for C", kFriendsNamespace, true},
                      OwnDamageCase{"which devices have her whole list", kOwnFriendsWholeNs, false}),
    [](const ::testing::TestParamInfo<OwnDamageCase>& row) {
      return std::string(row.param.friend_row ? "FriendEntry" : "WholeListMark");
    });

}  // namespace
}  // namespace orv::engine
