// An account's devices act as one, with the test relay behaving normally:
// account A with devices A1 and A2 and friend B with devices B1 and B2,
// real engines and real mailbox passes. Every device gets every direct
// message and Welcome, whatever order the passes run in; a device the
// sender could not reach takes nothing from the others; leaving a group
// takes the whole account out for good; a friend made on one device is the
// account's.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/direct/befriending/own_friend_notes.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/groups/group_engine/group_steps.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/sessions/inbox/own_device_repair.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/testing/conversation_world.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;

// texts lists the message texts m shows in room, in the room's order, each
// with the first byte of its author.
std::vector<std::string> texts(GroupMember& m, const Id16& room) {
  auto list = load_room_messages(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (const RoomMessage& msg : *list) {
    out.push_back(std::to_string(msg.author[0]) + ":" + (msg.content ? msg.content->text : "<deleted>"));
  }
  return out;
}

std::string line(const GroupMember& author, const std::string& text) {
  return std::to_string(author.identity[0]) + ":" + text;
}

EngineResult<Id16> say(GroupMember& m, const Id16& room, const std::string& text) {
  return post_message(*m.engine, room, Bytes(text.begin(), text.end()), std::nullopt, {});
}

// Two accounts of two devices each, published and befriended on every
// device.
struct TwoAccounts {
  ConversationWorld w{2};
  GroupMember& a1 = w[0];
  GroupMember& b1 = w[1];
  GroupMember& a2 = w.add_device("person_a", &w[0]);
  GroupMember& b2 = w.add_device("person_b", &w[1]);
  Id16 dm{};

  TwoAccounts() {
    w.publish_all();
    w.befriend_all();
    dm = rooms::dm_room_id(a1.identity, b1.identity);
  }
  GroupMember& by_name(char c) {
    switch (c) {
      case 'A': return a1;
      case 'a': return a2;
      case 'B': return b1;
      default: return b2;
    }
  }
};

TEST(AccountDevices, EveryDeviceOfBothAccountsShowsEveryDirectMessage) {
  // Pass orders, by device: A = a1, a = a2, B = b1, b = b2.
  const char* orders[] = {"Bba", "baB", "aBb"};
  for (const char* order : orders) {
    SCOPED_TRACE(std::string("passes in the order ") + order);
    TwoAccounts t;
    ASSERT_TRUE(say(t.a1, t.dm, "hello").has_value());
    for (const char* c = order; *c != '\0'; ++c) t.w.mailbox_pass(t.by_name(*c));
    const std::vector<std::string> one{line(t.a1, "hello")};
    for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) EXPECT_EQ(texts(*m, t.dm), one);

    // B2 answers: A's devices both show it, and so does B1.
    ASSERT_TRUE(say(t.b2, t.dm, "hi back").has_value());
    for (GroupMember* m : {&t.a2, &t.b1, &t.a1}) t.w.mailbox_pass(*m);
    const std::vector<std::string> two{line(t.a1, "hello"), line(t.b1, "hi back")};
    for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) EXPECT_EQ(texts(*m, t.dm), two);

    // Each item went once every listed device had acknowledged it.
    t.w.mailbox_pass(t.b2);
    t.w.mailbox_pass(t.a2);
    EXPECT_EQ(t.w.server->mailbox_sequences(t.a1.identity), std::vector<uint64_t>{});
    EXPECT_EQ(t.w.server->mailbox_sequences(t.b1.identity), std::vector<uint64_t>{});
  }
}

TEST(AccountDevices, ADeviceWithoutACopyTakesNothingFromTheOthers) {
  TwoAccounts t;
  // B3 is on B's list but has no keys on the relay: A's message holds no
  // copy for it.
  GroupMember& b3 = t.w.add_device("person_b", &t.b1);
  t.w.publish_list(t.b1);
  ASSERT_TRUE(say(t.a1, t.dm, "for two of three").has_value());
  ASSERT_EQ(t.w.server->mailbox_sequences(t.b1.identity).size(), 1u);

  t.w.mailbox_pass(b3);
  EXPECT_EQ(t.w.server->mailbox_sequences(t.b1.identity).size(), 1u) << "kept for B1 and B2";
  t.w.mailbox_pass(t.b1);
  t.w.mailbox_pass(t.b2);
  const std::vector<std::string> want{line(t.a1, "for two of three")};
  EXPECT_EQ(texts(t.b1, t.dm), want);
  EXPECT_EQ(texts(t.b2, t.dm), want);
  EXPECT_EQ(texts(b3, t.dm), std::vector<std::string>{});
  // B1 and B2 each sent their friend list to B3, which they saw for the
  // first time; once every device has read those, nothing is left.
  for (GroupMember* d : {&b3, &t.b1, &t.b2}) t.w.mailbox_pass(*d);
  EXPECT_EQ(texts(b3, t.dm), std::vector<std::string>{});
  EXPECT_EQ(t.w.server->mailbox_sequences(t.b1.identity), std::vector<uint64_t>{});
}

size_t leaves_of(GroupMember& viewer, const Id16& room, const Key32& identity) {
  auto g = GroupWorld::group(viewer, room);
  if (!g) return 0;
  size_t n = 0;
  for (const MemberLeaf& m : member_leaves(*g)) n += m.binding.identity == identity ? 1 : 0;
  return n;
}

TEST(AccountDevices, EveryDeviceJoinsAndLeavingTakesTheWholeAccountOut) {
  TwoAccounts t;
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "four");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  // B's devices each read the Welcome; A1's upkeep adds A2, and A1's next
  // pass runs before A2's.
  t.w.mailbox_pass(t.b2);
  t.w.mailbox_pass(t.b1);
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a2);
  for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) {
    auto r = GroupWorld::record(*m, *room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, GroupState::kActive);
  }
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &t.b1, &t.b2}, "four devices");

  // A newly linked A3 joins within its first passes, even with A1's and
  // A2's passes running before its own.
  GroupMember& a3 = t.w.add_device("person_a", &t.a1);
  t.w.publish_list(t.a1);
  t.w.upload_packages(a3, 2);
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a2);
  t.w.mailbox_pass(a3);
  auto joined = GroupWorld::record(a3, *room);
  ASSERT_TRUE(joined.has_value()) << "A3 never joined";
  for (GroupMember* m : {&t.b1, &t.b2, &t.a2}) t.w.mailbox_pass(*m);
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &a3, &t.b1, &t.b2}, "five devices");

  // A2 leaves: every device of A goes, and stays out after everyone's
  // passes.
  ASSERT_TRUE(leave_group_room(*t.a2.engine, *room).has_value());
  for (int round = 0; round < 4; ++round) {
    for (GroupMember* m : {&t.b1, &t.a1, &a3, &t.a2, &t.b2}) t.w.mailbox_pass(*m);
  }
  for (GroupMember* m : {&t.a1, &t.a2, &a3}) {
    auto r = GroupWorld::record(*m, *room);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->state, GroupState::kLeft);
  }
  EXPECT_EQ(leaves_of(t.b1, *room, t.a1.identity), 0u);
  EXPECT_EQ(leaves_of(t.b2, *room, t.a1.identity), 0u);
  auto members = GroupWorld::members(t.b1, *room);
  EXPECT_EQ(members, std::vector<Key32>{t.b1.identity});
  GroupWorld::check_converged(*room, {&t.b1, &t.b2}, "B alone");
}

// leaf_map lists, as seen by viewer, every leaf of the room's group with
// the identity and device it binds.
std::vector<std::pair<uint32_t, std::pair<Key32, Id16>>> leaf_map(GroupMember& viewer, const Id16& room) {
  std::vector<std::pair<uint32_t, std::pair<Key32, Id16>>> out;
  auto g = GroupWorld::group(viewer, room);
  if (!g) return out;
  for (const MemberLeaf& m : member_leaves(*g)) out.push_back({m.leaf, {m.binding.identity, m.binding.device}});
  return out;
}

uint64_t commits_seen(GroupMember& m, const Id16& room) {
  auto r = GroupWorld::record(m, room);
  return r ? r->commit_count : 0;
}

// lose_newest drops from the relay the newest item of identity's mailbox
// that is not in `before`, as a relay that lost it would; the items new
// since `before` are returned, the lost one last.
std::vector<uint64_t> lose_newest(ConversationWorld& w, const Key32& identity, const std::vector<uint64_t>& before) {
  std::vector<uint64_t> fresh;
  for (uint64_t seq : w.server->mailbox_sequences(identity)) {
    if (std::find(before.begin(), before.end(), seq) == before.end()) fresh.push_back(seq);
  }
  if (!fresh.empty()) {
    EXPECT_TRUE(w.server->lose_mailbox_item(identity, fresh.back()));
  }
  return fresh;
}

TEST(AccountDevices, AnOwnDeviceWhoseWelcomeWasLostIsAddedAgainAndReads) {
  TwoAccounts t;
  // The room's creation adds A2 with B's devices; the relay loses A2's
  // Welcome (the newest item of A's mailbox), so A2 holds a leaf and
  // nothing else.
  const std::vector<uint64_t> before = t.w.server->mailbox_sequences(t.a1.identity);
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "ghost");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  ASSERT_EQ(lose_newest(t.w, t.a1.identity, before).size(), 1u) << "the Welcome";
  t.w.mailbox_pass(t.b1);
  t.w.mailbox_pass(t.b2);
  t.w.mailbox_pass(t.b1);  // B1 reads B2's join note

  // A1's pass tells A2 of the room.
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a2);
  EXPECT_FALSE(GroupWorld::record(t.a2, *room).has_value());
  EXPECT_EQ(leaves_of(t.a1, *room, t.a1.identity), 2u);

  // Within the first wait nothing is done: the Welcome may be on its way.
  const uint64_t commits = commits_seen(t.a1, *room);
  t.w.mailbox_pass(t.a1);
  t.w.clock->advance(own_device_retry_wait_ms(1) / 2);
  t.w.mailbox_pass(t.a1);
  EXPECT_EQ(commits_seen(t.a1, *room), commits);

  // Once it is over, A1 replaces A2's leaf in one commit, and A2 joins
  // from the fresh Welcome.
  t.w.clock->advance(own_device_retry_wait_ms(1));
  t.w.mailbox_pass(t.a1);
  EXPECT_EQ(commits_seen(t.a1, *room), commits + 1);
  EXPECT_EQ(leaves_of(t.a1, *room, t.a1.identity), 2u);
  t.w.mailbox_pass(t.a2);
  auto joined = GroupWorld::record(t.a2, *room);
  ASSERT_TRUE(joined.has_value()) << "A2 never joined";
  EXPECT_EQ(joined->state, GroupState::kActive);

  // A2 reads the group's posts, and everyone reads A2's.
  for (GroupMember* m : {&t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  ASSERT_TRUE(say(t.b2, *room, "can you read this").has_value());
  t.w.mailbox_pass(t.a2);
  EXPECT_EQ(texts(t.a2, *room), std::vector<std::string>{line(t.b1, "can you read this")});
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &t.b1, &t.b2}, "repaired");

  // From here every device has joined: hours of passes remove and add
  // nobody again.
  for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  const auto leaves = leaf_map(t.b1, *room);
  const uint64_t settled = commits_seen(t.b1, *room);
  for (int hour = 0; hour < 3; ++hour) {
    t.w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
    for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  }
  EXPECT_EQ(commits_seen(t.b1, *room), settled);
  EXPECT_EQ(leaf_map(t.b1, *room), leaves);
}

Bytes authenticator_of(GroupMember& m, const Id16& room) {
  auto g = GroupWorld::group(m, room);
  return g ? g->epoch_authenticator() : Bytes{};
}

// make_group_under has `maker` make a group of its own under room's id,
// move it on by `empty_commits` commits, then bring in every device of
// `target` whose key package the relay hands out, through the engine's own
// group calls, as any friend who learned the id could.
void make_group_under(ConversationWorld& w, GroupMember& maker, const Id16& room, GroupMember& target,
                      int empty_commits) {
  GroupWorld::create_group_under(maker, room, "not yours");
  for (int i = 0; i < empty_commits; ++i) ASSERT_TRUE(GroupWorld::commit_pending(maker, room).has_value());
  auto added = maker.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    GroupSteps& groups = maker.engine->group_steps();
    std::vector<Bytes> packages = ORV_TRY(groups.claim_member_key_packages(*maker.engine, s, target.identity, {}));
    std::vector<EngineEvent> events;
    return groups.commit_group_change(*maker.engine, s, events, room, {target.identity}, std::move(packages), {});
  });
  ASSERT_TRUE(added.has_value()) << added.error().code();
  w.mailbox_pass(maker);  // sends the Welcomes
}

TEST(AccountDevices, AFriendsGroupUnderTheRoomsIdTakesNoOwnDeviceOutOfTheRoom) {
  // C, a friend who learned the id of A's room R, makes a group of its own
  // under it, at an epoch past the one A1's Welcome to A2 will carry, and
  // brings A's devices in before A1's upkeep adds A2. A1, which holds R,
  // stays; A2 ends in R with A1's epoch authenticator and stream, whether
  // A1's Welcome reaches it or is lost (A2's join note then names C's group,
  // which A1 does not count, and repairs A2's leaf).
  for (const bool lose_welcome : {false, true}) {
    SCOPED_TRACE(lose_welcome ? "A1's Welcome lost" : "A1's Welcome delivered");
    ConversationWorld w(3);
    GroupMember& a1 = w[0];
    GroupMember& b1 = w[1];
    GroupMember& c = w[2];
    w.publish_all();
    w.befriend_all();
    for (GroupMember* m : {&a1, &b1, &c}) w.mailbox_pass(*m);
    auto room = create_group(*a1.engine, {b1.identity}, "real");
    ASSERT_TRUE(room.has_value()) << room.error().code();
    w.mailbox_pass(b1);
    // A2 is linked once R is made, so only A1's upkeep brings it in.
    GroupMember& a2 = w.add_device("person_a", &a1);
    w.publish_list(a1);
    w.upload_packages(a2, 4);
    for (GroupMember* f : {&b1, &c}) w.befriend(a1, *f);
    w.mailbox_pass(a2);

    make_group_under(w, c, *room, a1, 4);
    w.mailbox_pass(a2);
    auto taken = GroupWorld::record(a2, *room);
    ASSERT_TRUE(taken.has_value()) << "A2 joined C's group";
    ASSERT_EQ(taken->relay_group, GroupWorld::record(c, *room)->relay_group);
    EXPECT_EQ(GroupWorld::record(a1, *room)->relay_group, GroupWorld::record(b1, *room)->relay_group)
        << "A1 keeps R";

    // A1's upkeep adds A2 to R.
    const std::vector<uint64_t> before = w.server->mailbox_sequences(a1.identity);
    w.mailbox_pass(a1);
    if (lose_welcome) {
      ASSERT_FALSE(lose_newest(w, a1.identity, before).empty());
      w.mailbox_pass(a2);
      EXPECT_EQ(GroupWorld::record(a2, *room)->relay_group, GroupWorld::record(c, *room)->relay_group);
      // A1 reads A2's note of C's group, waits out the first wait, and
      // replaces A2's leaf.
      w.mailbox_pass(a1);
      w.clock->advance(own_device_retry_wait_ms(1) + 1);
      const uint64_t commits = commits_seen(a1, *room);
      w.mailbox_pass(a1);
      ASSERT_EQ(commits_seen(a1, *room), commits + 1) << "A2's leaf was replaced";
    }
    w.mailbox_pass(a2);
    auto joined = GroupWorld::record(a2, *room);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->state, GroupState::kActive);
    EXPECT_EQ(joined->relay_group, GroupWorld::record(a1, *room)->relay_group) << "A2 follows R's stream";

    for (GroupMember* m : {&a1, &b1, &a2}) w.mailbox_pass(*m);
    EXPECT_EQ(authenticator_of(a2, *room), authenticator_of(a1, *room));
    ASSERT_TRUE(say(b1, *room, "in the real room").has_value());
    w.mailbox_pass(a2);
    EXPECT_EQ(texts(a2, *room), std::vector<std::string>{line(b1, "in the real room")});
    GroupWorld::check_converged(*room, {&a1, &a2, &b1}, "real room");

    // A2's note of R counts on A1: hours of passes repair nothing more.
    for (GroupMember* m : {&a1, &a2, &b1}) w.mailbox_pass(*m);
    const uint64_t settled = commits_seen(b1, *room);
    for (int hour = 0; hour < 2; ++hour) {
      w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
      for (GroupMember* m : {&a1, &a2, &b1, &c}) w.mailbox_pass(*m);
    }
    EXPECT_EQ(commits_seen(b1, *room), settled);
    EXPECT_EQ(authenticator_of(a2, *room), authenticator_of(a1, *room));
  }
}

TEST(AccountDevices, AnOwnDevicesWelcomeToAnotherStreamLeavesTheRoomHeld) {
  // A2 holds a group under the id of A1's room (as a device brought into a
  // friend's group under that id would) and brings A1 in, at a later epoch:
  // that Welcome names another stream, so A1 keeps the room it made.
  TwoAccounts t;
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "mine");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  const GroupRecord held = *GroupWorld::record(t.a1, *room);
  make_group_under(t.w, t.a2, *room, t.a1, 3);
  t.w.mailbox_pass(t.a1);
  const std::optional<GroupRecord> after = GroupWorld::record(t.a1, *room);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->relay_group, held.relay_group);
  t.w.mailbox_pass(t.b1);
  EXPECT_EQ(authenticator_of(t.a1, *room), authenticator_of(t.b1, *room)) << "A1 and B1 hold one group";
}

TEST(AccountDevices, ALeafRepairedByAnotherOwnDeviceCountsOnTheOneThatAddedIt) {
  // A1 added A2; later A3 replaces A2's leaf. A1 reads A3's commit, so A2's
  // note of the epoch it then joined at counts on A1 as on A3: no device
  // repairs the leaf again, however long the passes run.
  TwoAccounts t;
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "three");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  for (GroupMember* m : {&t.b1, &t.b2, &t.a1, &t.a2, &t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  GroupMember& a3 = t.w.add_device("person_a", &t.a1);
  t.w.publish_list(t.a1);
  t.w.upload_packages(a3, 2);
  t.w.upload_packages(t.a2, 2);
  for (GroupMember* m : {&t.a1, &t.a1, &t.a2, &a3, &t.a1, &t.a2, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  ASSERT_TRUE(GroupWorld::record(a3, *room).has_value()) << "A3 joined";

  auto repaired = a3.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return repair_own_devices_in_group(*a3.engine, s, events, *room, t.a1.identity, {t.a2.device}, {});
  });
  ASSERT_TRUE(repaired.has_value()) << repaired.error().code();
  t.w.mailbox_pass(a3);  // sends the Welcome
  t.w.mailbox_pass(t.a2);
  EXPECT_EQ(authenticator_of(t.a2, *room), authenticator_of(a3, *room)) << "A2 joined from A3's Welcome";
  // The group moves on before A1 reads A2's note, so A1 holds another
  // epoch than the one the note names.
  t.w.mailbox_pass(t.b1);
  ASSERT_TRUE(GroupWorld::commit_pending(t.b1, *room).has_value());

  for (GroupMember* m : {&t.a1, &a3, &t.b1, &t.b2, &t.a2}) t.w.mailbox_pass(*m);
  const uint64_t settled = commits_seen(t.b1, *room);
  for (int hour = 0; hour < 3; ++hour) {
    t.w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
    for (GroupMember* m : {&t.a1, &t.a2, &a3, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  }
  EXPECT_EQ(commits_seen(t.b1, *room), settled);
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &a3, &t.b1, &t.b2}, "repaired by A3");
}

TEST(AccountDevices, AnOwnDeviceOfflinePastTheWaitJoinsFromTheNewestWelcome) {
  TwoAccounts t;
  // A2 joins a first group and tells A1 so; then it goes offline.
  auto first = create_group(*t.a1.engine, {t.b1.identity}, "first");
  ASSERT_TRUE(first.has_value()) << first.error().code();
  for (GroupMember* m : {&t.b1, &t.b2, &t.a1, &t.a2, &t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  ASSERT_TRUE(GroupWorld::record(t.a2, *first).has_value());
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "late");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  for (GroupMember* m : {&t.b1, &t.b2, &t.b1}) t.w.mailbox_pass(*m);
  // A1 adds A2, whose device stays offline past the first wait: A1 then
  // replaces the leaf, and A2's mailbox holds both Welcomes.
  t.w.mailbox_pass(t.a1);
  t.w.mailbox_pass(t.a1);
  const uint64_t commits = commits_seen(t.a1, *room);
  t.w.clock->advance(own_device_retry_wait_ms(1) + 1);
  t.w.mailbox_pass(t.a1);
  ASSERT_EQ(commits_seen(t.a1, *room), commits + 1) << "the leaf was replaced";

  // One pass of A2 joins from the first Welcome, takes the second in its
  // place, and stays in the group past the commit that removed the first
  // leaf.
  t.w.mailbox_pass(t.a2);
  auto joined = GroupWorld::record(t.a2, *room);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->state, GroupState::kActive);
  auto g = GroupWorld::group(t.a2, *room);
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->active());

  // A1 takes A2's note for the new leaf: no further repair.
  for (GroupMember* m : {&t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  const uint64_t settled = commits_seen(t.a1, *room);
  for (int hour = 0; hour < 2; ++hour) {
    t.w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
    for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  }
  EXPECT_EQ(commits_seen(t.a1, *room), settled);
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &t.b1, &t.b2}, "newest welcome");
}

TEST(AccountDevices, ADeviceThatNeverToldOfAnyJoinKeepsItsLeaf) {
  // A2 never runs here, as a device of an earlier version never tells of
  // its joins: its leaf counts, and hours of passes replace nothing.
  TwoAccounts t;
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "quiet");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  for (GroupMember* m : {&t.b1, &t.b2, &t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  ASSERT_EQ(leaves_of(t.b1, *room, t.a1.identity), 2u);
  const auto leaves = leaf_map(t.b1, *room);
  const uint64_t commits = commits_seen(t.b1, *room);
  for (int hour = 0; hour < 3; ++hour) {
    t.w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
    for (GroupMember* m : {&t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  }
  EXPECT_EQ(commits_seen(t.b1, *room), commits);
  EXPECT_EQ(leaf_map(t.b1, *room), leaves);
}

TEST(AccountDevices, AFriendsSecondDeviceWhoseWelcomeWasLostIsAddedAgainByItsOwnAccount) {
  TwoAccounts t;
  // A's passes run later (A1 then adds A2 too).
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "ghost b");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  // B1 reads the Welcome; the relay then loses it before B2 reads it.
  const std::vector<uint64_t> welcome = t.w.server->mailbox_sequences(t.b1.identity);
  ASSERT_EQ(welcome.size(), 1u);
  t.w.mailbox_pass(t.b1);
  ASSERT_TRUE(t.w.server->lose_mailbox_item(t.b1.identity, welcome[0])) << "the Welcome, kept for B2";
  t.w.mailbox_pass(t.b2);
  EXPECT_FALSE(GroupWorld::record(t.b2, *room).has_value());
  EXPECT_EQ(leaves_of(t.a1, *room, t.b1.identity), 2u);

  // B1, not A, mends B2's leaf once the first wait is over.
  const uint64_t commits = commits_seen(t.b1, *room);
  t.w.mailbox_pass(t.b1);
  EXPECT_EQ(commits_seen(t.b1, *room), commits);
  t.w.clock->advance(own_device_retry_wait_ms(1) + 1);
  t.w.mailbox_pass(t.b1);
  EXPECT_EQ(commits_seen(t.b1, *room), commits + 1);
  t.w.mailbox_pass(t.b2);
  auto joined = GroupWorld::record(t.b2, *room);
  ASSERT_TRUE(joined.has_value()) << "B2 never joined";
  EXPECT_EQ(joined->state, GroupState::kActive);

  ASSERT_TRUE(say(t.a1, *room, "hello b2").has_value());
  t.w.mailbox_pass(t.b2);
  EXPECT_EQ(texts(t.b2, *room), std::vector<std::string>{line(t.a1, "hello b2")});
  for (GroupMember* m : {&t.a1, &t.a2, &t.b1}) t.w.mailbox_pass(*m);
  GroupWorld::check_converged(*room, {&t.a1, &t.a2, &t.b1, &t.b2}, "b2 repaired");
}

TEST(AccountDevices, LeavingWithTheOtherDeviceOfflineTakesItOutForGood) {
  TwoAccounts t;
  auto room = create_group(*t.a1.engine, {t.b1.identity}, "offline");
  ASSERT_TRUE(room.has_value()) << room.error().code();
  for (GroupMember* m : {&t.b1, &t.b2, &t.a1, &t.a2, &t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  for (GroupMember* m : {&t.a1, &t.a2, &t.b1, &t.b2}) {
    auto r = GroupWorld::record(*m, *room);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->state, GroupState::kActive);
  }
  ASSERT_EQ(leaves_of(t.b1, *room, t.a1.identity), 2u);

  // A2 is offline from here: none of its passes run. A1 leaves.
  ASSERT_TRUE(leave_group_room(*t.a1.engine, *room).has_value());
  for (int round = 0; round < 3; ++round) {
    for (GroupMember* m : {&t.b1, &t.b2, &t.a1}) t.w.mailbox_pass(*m);
  }
  EXPECT_EQ(leaves_of(t.b1, *room, t.a1.identity), 0u) << "B's view lists no leaf of A";
  EXPECT_EQ(leaves_of(t.b2, *room, t.a1.identity), 0u);
  EXPECT_EQ(GroupWorld::members(t.b1, *room), std::vector<Key32>{t.b1.identity});
  auto left = GroupWorld::record(t.a1, *room);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->state, GroupState::kLeft);

  // A2 comes back: the room shows as left, and no pass brings either of
  // A's devices back, however long they run.
  t.w.mailbox_pass(t.a2);
  auto back = GroupWorld::record(t.a2, *room);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->state, GroupState::kLeft);
  auto listed = list_groups(*t.a2.engine);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].active);
  const uint64_t commits = commits_seen(t.b1, *room);
  for (int hour = 0; hour < 3; ++hour) {
    t.w.clock->advance(kOwnDeviceRetryMaxWaitMs + 1);
    for (GroupMember* m : {&t.a2, &t.a1, &t.b1, &t.b2}) t.w.mailbox_pass(*m);
  }
  for (GroupMember* m : {&t.a1, &t.a2}) EXPECT_EQ(GroupWorld::record(*m, *room)->state, GroupState::kLeft);
  EXPECT_EQ(leaves_of(t.b1, *room, t.a1.identity), 0u);
  EXPECT_EQ(commits_seen(t.b1, *room), commits);
  GroupWorld::check_converged(*room, {&t.b1, &t.b2}, "B alone");
}

TEST(AccountDevices, AFriendMadeOnOneDeviceIsTheAccounts) {
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& c = w[1];
  GroupMember& a2 = w.add_device("person_a", &w[0]);
  w.publish_all();
  // C holds A's entry; on A's side the entry is made and published on A1
  // only, as accepting a request there leaves it, and shared with A's
  // other devices.
  const SecretArray<32> a_to_c = *crypto::random_secret<32>();
  const SecretArray<32> c_to_a = *crypto::random_secret<32>();
  w.write_entries(c, a1, c_to_a, a_to_c, FriendState::kFriends);
  w.publish_tokens(c);
  FriendEntry entry;
  entry.identity = c.identity;
  entry.x25519_key = c.with_session([](UnlockedSession& s) { return s.identity().keys.x25519_public_key(); });
  entry.username = "person_c";
  entry.state = FriendState::kFriends;
  Key32 send{};
  std::copy(a_to_c.span().begin(), a_to_c.span().end(), send.begin());
  entry.send_token = send;
  entry.receive_token = records::derive_bearer_token(c_to_a.span());
  entry.updated_ms = w.clock->now_unix_ms();
  ASSERT_TRUE(a1.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    ORV_TRY(save_friend(*s.identity().store, entry));
    ORV_TRY(publish_mailbox_tokens(*a1.engine, s));
    share_friend_change(*a1.engine, s, entry.identity, entry);
    return Ok();
  }).has_value());

  // A2 takes the entry in its pass and publishes its own token set; C's
  // deliveries are still accepted, and both of A's devices show them.
  w.mailbox_pass(a2);
  auto held = a2.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, c.identity); });
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(held->has_value()) << "A2 never learnt of C";
  EXPECT_EQ(**held, entry);
  ASSERT_TRUE(a2.with_session([&](UnlockedSession& s) { return publish_mailbox_tokens(*a2.engine, s); }).has_value());

  const Id16 room = rooms::dm_room_id(a1.identity, c.identity);
  auto sent = say(c, room, "to both");
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  w.mailbox_pass(a1);
  w.mailbox_pass(a2);
  EXPECT_EQ(texts(a1, room), std::vector<std::string>{line(c, "to both")});
  EXPECT_EQ(texts(a2, room), std::vector<std::string>{line(c, "to both")});
  // A2 reaches C with the token A1 was given.
  ASSERT_TRUE(say(a2, room, "from a2").has_value());
  w.mailbox_pass(c);
  w.mailbox_pass(a1);
  const std::vector<std::string> both{line(c, "to both"), line(a1, "from a2")};
  EXPECT_EQ(texts(c, room), both);
  EXPECT_EQ(texts(a1, room), both);

  // A removal on A2 reaches A1.
  ASSERT_TRUE(a2.with_session([&](UnlockedSession& s) -> EngineResult<void> {
    ORV_TRY(delete_friend(*s.identity().store, c.identity));
    share_friend_change(*a2.engine, s, c.identity, std::nullopt);
    return Ok();
  }).has_value());
  w.mailbox_pass(a1);
  auto gone = a1.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, c.identity); });
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
}

// named gives m's identity the username it registered with and publishes
// its profile card, so that friend requests can find it by name.
void named(GroupMember& m, const std::string& username) {
  auto published = m.with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse(username);
    s.identity().account.state.display_name = username;
    return publish_profile(*m.engine, s, {});
  });
  ASSERT_TRUE(published.has_value()) << published.error().display();
}

size_t friend_notes_queued(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) {
    auto listed = s.identity().store->kv_list(kOwnFriendNotesNs);
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : 0;
  });
}

std::optional<FriendEntry> entry_for(GroupMember& m, const Key32& identity) {
  auto held = m.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, identity); });
  EXPECT_TRUE(held.has_value());
  return held ? *held : std::nullopt;
}

TEST(AccountDevices, AFriendMadeWhileTheOtherDeviceHasNoKeysReachesItLater) {
  ConversationWorld w(2);
  GroupMember& a1 = w[0];
  GroupMember& c = w[1];
  // A2 is linked (on A's device list) but has not run a pass yet, so it
  // has published no keys and no copy can be sealed for it.
  GroupMember& a2 = w.add_device("person_a", &w[0]);
  w.publish_list(a1);
  w.publish_list(c);
  w.upload_packages(a1, 2);
  w.upload_packages(c, 2);
  named(a1, w.usernames[a1.identity]);
  named(c, w.usernames[c.identity]);

  // A1 asks C and C accepts, with the real commands.
  auto asked = send_friend_request(*a1.engine, w.usernames[c.identity]);
  ASSERT_TRUE(asked.has_value()) << asked.error().display();
  EXPECT_EQ(friend_notes_queued(a1), 1u) << "the note A2 could not take waits";
  w.mailbox_pass(c);
  auto accepted = accept_friend_request(*c.engine, records::hex32_string(a1.identity));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().display();

  // A2's first pass reads C's acceptance before it knows of C (it is
  // acknowledged without effect), then publishes A2's keys. A1 takes the
  // acceptance; its queue waits out the first failure's back-off.
  w.mailbox_pass(a2);
  EXPECT_FALSE(entry_for(a2, c.identity).has_value());
  w.mailbox_pass(a1);
  const std::optional<FriendEntry> on_a1 = entry_for(a1, c.identity);
  ASSERT_TRUE(on_a1.has_value());
  EXPECT_EQ(on_a1->state, FriendState::kFriends);
  EXPECT_EQ(friend_notes_queued(a1), 1u);
  w.mailbox_pass(a2);
  EXPECT_FALSE(entry_for(a2, c.identity).has_value()) << "nothing was sent before the wait was over";

  // Once the wait is over, A1 sends the entry as it holds it now: A2 takes
  // the friendship, not the request that first failed.
  w.clock->advance(own_device_retry_wait_ms(1));
  w.mailbox_pass(a1);
  EXPECT_EQ(friend_notes_queued(a1), 0u);
  w.mailbox_pass(a2);
  const std::optional<FriendEntry> on_a2 = entry_for(a2, c.identity);
  ASSERT_TRUE(on_a2.has_value()) << "A2 never learnt of C";
  EXPECT_EQ(*on_a2, *on_a1);

  // A2 published its token set in that pass: C still reaches both of A's
  // devices, and A2 reaches C.
  const Id16 room = rooms::dm_room_id(a1.identity, c.identity);
  auto sent = say(c, room, "to both");
  ASSERT_TRUE(sent.has_value()) << sent.error().display();
  w.mailbox_pass(a1);
  w.mailbox_pass(a2);
  EXPECT_EQ(texts(a1, room), std::vector<std::string>{line(c, "to both")});
  EXPECT_EQ(texts(a2, room), std::vector<std::string>{line(c, "to both")});
  ASSERT_TRUE(say(a2, room, "from a2").has_value());
  w.mailbox_pass(c);
  EXPECT_EQ(texts(c, room), (std::vector<std::string>{line(c, "to both"), line(a1, "from a2")}));

  // Now that A2 can be reached, a removal on A1 goes at once and queues
  // nothing.
  ASSERT_TRUE(remove_friend(*a1.engine, records::hex32_string(c.identity)).has_value());
  EXPECT_EQ(friend_notes_queued(a1), 0u);
  w.mailbox_pass(a2);
  EXPECT_FALSE(entry_for(a2, c.identity).has_value());
}

}  // namespace
}  // namespace orv::engine
