// Welcomes arriving from the mailbox: who may bring this device into a
// group, which payloads are refused, and rejoining a group left earlier.
#include "core/engine/groups/group_engine/welcome.h"

#include <gtest/gtest.h>

#include "core/engine/state/friends/join_records.h"
#include "core/engine/testing/group_driver.h"
#include "core/records/server_records.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::GroupWorld;
using Kind = WelcomeOutcome::Kind;

// outbox_item takes the one outbox entry of `from` for `to`.
records::OutboxItem outbox_item(GroupMember& from, const Key32& to) {
  // The entry is matched by recipient alone. A key is 48 bytes here and the 32-byte identity fills
  // bytes 16 to 47, so the size check also keeps the comparison inside the key. The first match
  // wins, which is why callers keep at most one entry per recipient.
  auto listed = from.with_session([&](UnlockedSession& s) { return s.identity().store->kv_list(kOutboxNs); });
  EXPECT_TRUE(listed.has_value());
  for (const auto& e : *listed) {
    if (e.key.size() == 48 && std::equal(to.begin(), to.end(), e.key.span().begin() + 16)) {
      return *records::OutboxItem::from_versioned(e.value.span());
    }
  }
  // ASSERT macros return void and cannot be used in a function with a result, so a missing entry
  // marks the test failed and hands back a default item.
  ADD_FAILURE() << "no outbox entry";
  return {};
}

// Writes the entry `m` holds about `who`, replacing the one there; nullopt deletes it, which makes
// `who` a stranger. Only this one side is changed. A failed ASSERT ends this helper but not the
// test that called it.
void set_friend(GroupMember& m, const Key32& who, std::optional<records::FriendshipState> state) {
  if (!state) {
    ASSERT_TRUE(m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_delete("friends", who); }));
    return;
  }
  records::FriendEntry e;
  e.username = "x";
  e.state = *state;
  ASSERT_TRUE(
      m.with_session([&](UnlockedSession& s) { return s.identity().store->kv_put("friends", who, e.to_versioned()); }));
}

// Each row takes a real Welcome from a real add, changes one part of the payload, the friend entry
// or the sender, and checks the outcome together with the events and the stored record. The rows
// at 100 and 101 bytes, and at 7 days and 7 days plus 1 ms, pin both limits as inclusive.
TEST(WelcomeJoin, AdmissionAndPayloadTable) {
  constexpr uint64_t kWeek = kPendingJoinLifetimeMs;
  enum class Sender { kInviter, kOtherMember };
  const struct Case {
    const char* why;
    std::optional<records::FriendshipState> friendship;  // joiner's entry for the inviter
    std::optional<uint64_t> pending_join_age;            // a pending join of that age
    size_t kind = 0;
    size_t name_bytes = 4;
    Sender sender = Sender::kInviter;
    bool garble = false;
    Kind want;
  } cases[] = {
      {"a friend", records::FriendshipState::kFriends, {}, 0, 4, Sender::kInviter, false, Kind::kHandled},
      {"an outgoing request only", records::FriendshipState::kOutgoing, {}, 0, 4, Sender::kInviter, false,
       Kind::kIgnored},
      {"an incoming request only", records::FriendshipState::kIncoming, {}, 0, 4, Sender::kInviter, false,
       Kind::kIgnored},
      {"a stranger", std::nullopt, {}, 0, 4, Sender::kInviter, false, Kind::kIgnored},
      {"a server's inviter, join exactly 7 days old", std::nullopt, kWeek, 1, 4, Sender::kInviter, false,
       Kind::kHandled},
      {"a server's inviter, 7 days and 1 ms", std::nullopt, kWeek + 1, 1, 4, Sender::kInviter, false,
       Kind::kIgnored},
      {"a conversation from a pending join's inviter", std::nullopt, 0, 0, 4, Sender::kInviter, false,
       Kind::kIgnored},
      {"a 100-byte name", records::FriendshipState::kFriends, {}, 0, 100, Sender::kInviter, false, Kind::kHandled},
      {"a 101-byte name", records::FriendshipState::kFriends, {}, 0, 101, Sender::kInviter, false, Kind::kIgnored},
      {"a channel", records::FriendshipState::kFriends, {}, 2, 4, Sender::kInviter, false, Kind::kIgnored},
      {"relayed by a friend, signed by another member", records::FriendshipState::kFriends, {}, 0, 4,
       Sender::kOtherMember, false, Kind::kIgnored},
      {"malformed", records::FriendshipState::kFriends, {}, 0, 4, Sender::kInviter, true, Kind::kHandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Every row gets its own world. With a shared one, a room joined by an earlier row would
    // already be held, and later rows would be ignored for that reason instead of their own.
    GroupWorld w(3);
    GroupMember& a = w[0];
    GroupMember& b = w[1];
    const Id16 room = w.create_group(a, "name");
    ASSERT_TRUE(w.add(a, room, {&b}).has_value());
    records::OutboxItem item = outbox_item(a, b.identity);
    // Name and kind are changed only in the outbox item. The MLS message inside stays as the add
    // produced it, so a refusal in these rows comes from the payload check and not from a Welcome
    // that fails to open.
    item.name = std::string(c.name_bytes, 'n');
    if (c.kind == 1) item.kind = records::group_kind::Kind1{};
    if (c.kind == 2) item.kind = records::group_kind::Channel{Id16{7}};
    if (c.garble) item.message = Bytes{0, 1, 2, 3};
    // This comes after the add, so the row's friendship, and not one the world may have set up, is
    // what the join finds.
    set_friend(b, a.identity, c.friendship);
    if (c.pending_join_age) {
      records::PendingJoin join;
      join.server = room;
      join.identity = a.identity;
      // The age is counted back from the world's clock: with kWeek the join sits exactly on the
      // limit, and with kWeek + 1 it is one millisecond past it.
      join.created_at_ms = w.clock->now_unix_ms() - *c.pending_join_age;
      ASSERT_TRUE(b.with_session(
          [&](UnlockedSession& s) { return s.identity().store->kv_put(kPendingJoinsNamespace, room, join.to_versioned()); }));
    }
    // For kOtherMember the third member is named as the envelope's sender while the Welcome was
    // still made by the first, so signer and sender differ.
    GroupMember& sender = c.sender == Sender::kInviter ? a : w[2];
    WelcomeOutcome out = b.with_session([&](UnlockedSession& s) {
      return join_group_from_welcome(*b.engine, s, WelcomeSender{sender.identity, sender.device}, item);
    });
    EXPECT_EQ(out.kind, c.want);
    const std::optional<GroupRecord> stored = GroupWorld::record(b, room);
    // An unreadable Welcome still counts as handled, so the item is acknowledged and not tried
    // again; the room must leave no record behind.
    if (c.garble) {
      ASSERT_EQ(out.events.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<event::WelcomeUnreadable>(out.events[0]));
      EXPECT_FALSE(stored.has_value());
    } else if (c.want == Kind::kHandled) {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->state, GroupState::kActive);
      EXPECT_EQ(stored->name, item.name);
      // The order of the events is part of the check: the member change comes first, then the room
      // change. The added list names the inviter only, since the joining identity is not reported
      // to itself.
      ASSERT_EQ(out.events.size(), 2u);
      const auto* members = std::get_if<event::GroupMembersChanged>(&out.events[0]);
      ASSERT_NE(members, nullptr);
      EXPECT_EQ(members->added, std::vector<Key32>{a.identity});
      EXPECT_TRUE(std::holds_alternative<event::RoomChanged>(out.events[1]));
      if (c.kind == 1) {
        auto left = b.with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(kPendingJoinsNamespace, room); });
        // There are two layers here: the outer value says the read succeeded, the inner one says
        // whether an entry exists. Success with nothing inside proves the deletion.
        ASSERT_TRUE(left.has_value());
        EXPECT_FALSE(left->has_value()) << "the pending join is done";
      }
    } else {
      EXPECT_TRUE(out.events.empty());
      EXPECT_FALSE(stored.has_value());
    }
  }
}

// Giving the new member the first one's seed makes it a second device of the same identity. No
// friend entry is written in this test, so the shared identity is what admits the sender.
TEST(WelcomeJoin, AnotherDeviceOfThisAccountNeedsNoFriendEntry) {
  GroupWorld w(1);
  GroupMember& a2 = w.add_member("member_a", &w[0].seed);
  const Id16 room = w.create_group(w[0], "mine");
  ASSERT_TRUE(w.add(w[0], room, {&a2}).has_value());
  std::vector<WelcomeOutcome> out = w.deliver_outbox(w[0]);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, Kind::kHandled);
  const auto* members = std::get_if<event::GroupMembersChanged>(&out[0].events[0]);
  ASSERT_NE(members, nullptr);
  EXPECT_TRUE(members->added.empty()) << "the only identity is this one";
}

TEST(WelcomeJoin, AHeldGroupIgnoresASecondWelcomeAndALeftOneIsRejoined) {
  GroupWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 room = w.create_group(a, "g");
  ASSERT_TRUE(w.add(a, room, {&b}).has_value());
  // The item is copied before delivery so that the very same Welcome can be presented a second
  // time below.
  records::OutboxItem first = outbox_item(a, b.identity);
  ASSERT_EQ(w.deliver_outbox(a).at(0).kind, Kind::kHandled);
  WelcomeOutcome again = b.with_session([&](UnlockedSession& s) {
    return join_group_from_welcome(*b.engine, s, WelcomeSender{a.identity, a.device}, first);
  });
  EXPECT_EQ(again.kind, Kind::kIgnored);

  ASSERT_TRUE(w.remove(a, room, {b.identity}).has_value());
  // B has to read its own removal first. Until then its record is still active, and the next
  // Welcome from A would be ignored like the repeated one above.
  ASSERT_TRUE(GroupWorld::catch_up(b, room).has_value());
  ASSERT_EQ(GroupWorld::record(b, room)->state, GroupState::kLeft);
  ASSERT_TRUE(w.add(a, room, {&b}).has_value());
  ASSERT_EQ(w.deliver_outbox(a).at(0).kind, Kind::kHandled);
  EXPECT_EQ(GroupWorld::record(b, room)->state, GroupState::kActive);
  // The count follows the group's commits, not B's joins: the first add is 1, the removal 2 and
  // the second add 3.
  EXPECT_EQ(GroupWorld::record(b, room)->commit_count, 3u);
  w.check_converged(room, {&a, &b}, "after the rejoin");
}

TEST(WelcomeJoin, AHeldGroupTakesALaterWelcomeOnlyFromAnotherDeviceOfItsOwn) {
  GroupWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 room = w.create_group(a, "g");
  ASSERT_TRUE(w.add(a, room, {&b}).has_value());
  ASSERT_EQ(w.deliver_outbox(a).at(0).kind, Kind::kHandled);
  // Kept to compare at the end: a join through the later Welcome would have moved the count.
  const uint64_t held = GroupWorld::record(b, room)->commit_count;

  // A, another identity, takes B's leaf out and puts a new one in, in one
  // commit: its Welcome is to a later epoch of the room B holds, as the
  // repair of a leaf by B's own devices would be.
  std::vector<Bytes> packages{GroupWorld::key_package(b).key_package};
  auto replaced = a.with_session([&](UnlockedSession& s) {
    std::vector<EngineEvent> events;
    return a.engine->group_steps().replace_own_device_leaves(*a.engine, s, events, room, b.identity, {b.device},
                                                            std::move(packages), {});
  });
  ASSERT_TRUE(replaced.has_value()) << replaced.error().code();
  const records::OutboxItem later = outbox_item(a, b.identity);
  // B has not caught up on the replacing commit, so its record still stands at the earlier epoch.
  // The Welcome is sound and newer, which leaves the sender's identity as the ground for refusing
  // it.
  WelcomeOutcome taken = b.with_session([&](UnlockedSession& s) {
    return join_group_from_welcome(*b.engine, s, WelcomeSender{a.identity, a.device}, later);
  });
  EXPECT_EQ(taken.kind, Kind::kIgnored) << "only B's own devices repair B's leaf";
  EXPECT_EQ(GroupWorld::record(b, room)->state, GroupState::kActive);
  EXPECT_EQ(GroupWorld::record(b, room)->commit_count, held) << "B still holds the group it had";
}

}  // namespace
}  // namespace orv::engine
