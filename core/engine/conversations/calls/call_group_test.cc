// Calls in group rooms between real engines on the test relay on
// 127.0.0.1: call signals arrive through the group stream in the order
// they were applied and are never stored; a call's keys follow the
// group's epoch; a call whose group is gone ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/testing/active_call.h"
#include "core/engine/testing/conversation_world.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::FakeSfuClient;
using testing::GroupMember;
using testing::GroupWorld;
using testing::locked;

// Renders the call events as short lines in their order and skips events of other kinds. A voice
// line reads "voice ?" when its sender is not `from`, and a call event of an unexpected kind
// appears by its variant index, so either one makes a comparison fail instead of passing unseen.
std::vector<std::string> call_lines(const std::vector<EngineEvent>& events, const GroupMember& from) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) {
    const auto* c = std::get_if<event::Call>(&e);
    if (c == nullptr) continue;
    if (const auto* v = std::get_if<CallEvent::Voice>(&c->event.value)) {
      out.push_back(std::string(v->who == from.identity ? "voice " : "voice ? ") + (v->muted ? "muted" : "open"));
    } else if (std::get_if<CallEvent::Ended>(&c->event.value)) {
      out.push_back("ended");
    } else if (std::get_if<CallEvent::Emptied>(&c->event.value)) {
      out.push_back("emptied");
    } else {
      out.push_back("call " + std::to_string(c->event.value.index()));
    }
  }
  return out;
}

// Takes what the subscription already holds and stops at the first empty receive, so it never
// waits for later events. Only the first alternative of a received item is an event; anything else
// is skipped.
std::vector<EngineEvent> drain(EngineEventSubscription& sub) {
  std::vector<EngineEvent> out;
  for (;;) {
    auto got = sub.try_recv();
    if (!got) return out;
    if (auto* e = std::get_if<0>(&*got)) out.push_back(std::move(*e));
  }
}

// Reads the room's group stream at m and returns the events that catch_up_group collected. On an
// error, events gathered before it are dropped and only the error comes back.
EngineResult<std::vector<EngineEvent>> catch_up(GroupMember& m, const Id16& room) {
  std::vector<EngineEvent> events;
  auto r = locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, events); });
  if (!r) return Err(r.error());
  return events;
}

records::RoomOpKind voice(bool muted) {
  return records::room_op::Call{records::CallSignal{records::call_signal::Voice{muted, false, false}}};
}

// Trio: a group conversation of three identities' devices, all joined.
struct Trio {
  // The order matters: keys are published and friendships made before the first device creates the
  // group. The checks are EXPECT because gtest's ASSERT macros return from the function and cannot
  // be used in a constructor. If creation fails, room stays zero.
  Trio() {
    w.publish_all();
    w.befriend_all();
    std::vector<Key32> ids{w[1].identity, w[2].identity};
    auto made = create_group(*w[0].engine, ids, "chat");
    EXPECT_TRUE(made.has_value());
    if (made) room = *made;
    // Starts at 1 because the creator already holds the group; the other two join by reading their
    // mailboxes.
    for (size_t i = 1; i < 3; ++i) w.mailbox_pass(w[i]);
  }

  // start_call installs a derived call at m, on `slot`, with the other two
  // as participants on their slots.
  void start_call(GroupMember& m, uint64_t slot, std::vector<std::pair<GroupMember*, uint64_t>> others) {
    // The secret comes from the group as m holds it now, so two devices get matching call keys
    // only if they are at the same epoch.
    auto secret = locked(m, [&](Engine& e, UnlockedSession& s) { return open_call_group(e, s, room); });
    ASSERT_TRUE(secret.has_value()) << secret.error().code();
    // The room is passed twice because a group room is its own key group, as RoomChecksAndKinds
    // confirms with {true, t.room}.
    ActiveCall call = testing::derived_active_call(room, room, std::move(secret).value(), m.identity, m.device,
                                                   slot, std::make_shared<FakeSfuClient>(slot));
    // Participants are installed straight into the key state, with no Join signals posted, so the
    // slots given by the caller must agree between the devices.
    for (auto& [other, other_slot] : others) {
      ASSERT_TRUE(calls::install_participant_key(call.keys, other->identity, other->device, other_slot));
    }
    testing::install_active_call(*m.engine, std::move(call));
  }

  ConversationWorld w{3};
  Id16 room{};
};

// Gives the key that `at` holds for receiving from `of`, or nothing when there is no call, no such
// participant or no receive key yet. It is a clone, so it can be compared after the guard is
// released and after the call's own keys have moved on.
std::optional<calls::SframeKey> receive_key(GroupMember& at, const GroupMember& of) {
  CallStateGuard state(at.engine->call_area());
  if (!state->active) return std::nullopt;
  auto it = state->active->keys.participants.find(calls::participant_id(of.identity, of.device));
  if (it == state->active->keys.participants.end() || !it->second.receive) return std::nullopt;
  return it->second.receive->clone();
}

// B posts muted and then open before A reads anything, so a single catch-up must deliver both in
// posting order. The store is then checked at A, the receiving device.
TEST(CallGroupTest, SignalsArriveInOrderAndAreNotStored) {
  Trio t;
  GroupMember& a = t.w[0];
  GroupMember& b = t.w[1];
  ASSERT_TRUE(post_op(*b.engine, t.room, voice(true)).has_value());
  ASSERT_TRUE(post_op(*b.engine, t.room, voice(false)).has_value());
  auto events = catch_up(a, t.room);
  ASSERT_TRUE(events.has_value()) << events.error().code();
  EXPECT_EQ(call_lines(*events, b), (std::vector<std::string>{"voice muted", "voice open"}));
  auto ops = a.with_session([&](UnlockedSession& s) { return s.identity().store->ops_for_room<records::RoomOp>(t.room); });
  ASSERT_TRUE(ops.has_value());
  for (const records::RoomOp& op : *ops) EXPECT_FALSE(op.is_call_signal());
}

TEST(CallGroupTest, KeysFollowTheGroupAndEndWithIt) {
  Trio t;
  GroupMember& a = t.w[0];
  GroupMember& b = t.w[1];
  GroupMember& c = t.w[2];
  // A is on slot 1, B on 2 and C on 3 in both calls. C runs no call itself and is there only as a
  // participant whose removal can be watched.
  t.start_call(a, 1, {{&b, 2}, {&c, 3}});
  t.start_call(b, 2, {{&a, 1}, {&c, 3}});
  const std::optional<calls::SframeKey> before = receive_key(a, b);
  ASSERT_TRUE(before.has_value());
  {
    CallStateGuard state(b.engine->call_area());
    EXPECT_TRUE(*before == state->active->keys.sender) << "one epoch, one key";
  }

  // A removes C: both calls move to the new epoch, C's slot is released,
  // and A's and B's keys still agree.
  ASSERT_TRUE(remove_from_group(*a.engine, t.room, {c.identity}).has_value());
  // Both devices must read the removal before their keys are compared, since an epoch apart their
  // derived keys would differ.
  ASSERT_TRUE(catch_up(a, t.room).has_value());
  ASSERT_TRUE(catch_up(b, t.room).has_value());
  const std::optional<calls::SframeKey> after = receive_key(a, b);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(after->key_id(), before->key_id());
  EXPECT_FALSE(*after == *before);
  for (GroupMember* m : {&a, &b}) {
    CallStateGuard state(m->engine->call_area());
    // Stops the test before the call is dereferenced, in case the removal ended it.
    ASSERT_TRUE(state->active.has_value());
    EXPECT_FALSE(state->active->keys.participants.contains(calls::participant_id(c.identity, c.device)));
    ASSERT_FALSE(state->active->outbox.empty());
    // C was on slot 3, so its release queues UnsubscribeSlot{3}. It can still be seen in the
    // outbox because the test calls the catch-up directly and no flush follows it.
    EXPECT_EQ(state->active->outbox.back(), CallAction(call_action::UnsubscribeSlot{3}));
    // `after` is what A holds for receiving from B, so only B's sender key is its counterpart.
    if (m == &b) {
      EXPECT_TRUE(*after == state->active->keys.sender);
    }
  }

  // A removes B: B's group goes inactive, and B's call ends with Ended;
  // B knows of nobody else in it, so the call is empty for B too.
  auto sub = subscribe_engine_events(*b.engine);
  ASSERT_TRUE(remove_from_group(*a.engine, t.room, {b.identity}).has_value());
  ASSERT_TRUE(catch_up(b, t.room).has_value());
  // These events are read from the engine's subscription, opened before the removal so that none
  // is missed, and not from the catch-up's result. Ended must come before Emptied. The member
  // passed to call_lines matters only for voice lines.
  EXPECT_EQ(call_lines(drain(sub), b), (std::vector<std::string>{"ended", "emptied"}));
  CallStateGuard state(b.engine->call_area());
  EXPECT_FALSE(state->active.has_value());
}

TEST(CallGroupTest, RoomChecksAndKinds) {
  Trio t;
  GroupMember& a = t.w[0];
  GroupMember& b = t.w[1];
  const Id16 dm = rooms::dm_room_id(a.identity, b.identity);
  struct Case {
    const char* why;
    Id16 room;
    std::optional<records::EngineError> error;
    // The expected kind is whether the keys come from a group, followed by the key group's id.
    CallRoomKind kind;
  };
  const Case cases[] = {
      {"a group room", t.room, std::nullopt, {true, t.room}},
      {"a friend's direct room", dm, std::nullopt, {false, dm}},
      {"a room that matches nothing", Id16{0x99}, records::EngineError::invalid_input("room"), {false, Id16{0x99}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto checked = locked(a, [&](Engine& e, UnlockedSession& s) { return call_room_check(e, s, c.room); });
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().code();
    }
    // The kind is asked for the refused room as well: it succeeds and reports a room without a
    // group, under its own id. A kind is therefore no proof that the room is valid, and callers
    // need call_room_check for that, as join_call_media does.
    auto kind = locked(a, [&](Engine& e, UnlockedSession& s) { return call_room_kind(e, s, c.room); });
    ASSERT_TRUE(kind.has_value());
    EXPECT_EQ(*kind, c.kind);
  }
  // A group this device does not hold gives no call secret.
  auto secret = locked(a, [&](Engine& e, UnlockedSession& s) { return open_call_group(e, s, Id16{0x99}); });
  // The failure is the same "room" error that the room check gives for this id.
  ASSERT_FALSE(secret.has_value());
  EXPECT_EQ(secret.error(), records::EngineError::invalid_input("room"));
}

}  // namespace
}  // namespace orv::engine
