// A call in a friends' direct room between real engines, two devices per
// account, on the test relay and the test call server over 127.0.0.1:
// what every device of both accounts hears at its next mailbox pass when
// the callee joins and when the call's members leave, so that an
// invitation goes once nobody is left in the call, whether the caller
// leaves or ends its session in the call.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_media.h"
#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/testing/call_server.h"
#include "core/engine/testing/conversation_world.h"
#include "test-sfu/test_sfu.h"

namespace orv::engine {
namespace {

using testing::ConversationWorld;
using testing::GroupMember;

// DirectCallWorld: alice (a1, a2) and bob (b1, b2), friends on every
// device, on the test relay and the test call server by one clock.
struct DirectCallWorld {
  DirectCallWorld() : w(2) {
    a1 = &w[0];
    b1 = &w[1];
    a2 = &w.add_device("person_a", a1);
    b2 = &w.add_device("person_b", b1);
    w.publish_all();
    w.befriend_all();
    room = rooms::dm_room_id(a1->identity, b1->identity);
    sfu = testing::start_call_server(w);
  }

  // enter sets the call up at m as the call commands do.
  EngineResult<void> enter(GroupMember& m, bool start) { return testing::enter_call(m, room, start, *sfu); }

  // leave ends m's call as the leave command does: Leave posted, then the
  // call taken out; the events that raised are collected.
  std::vector<EngineEvent> leave(GroupMember& m) {
    auto sub = subscribe_engine_events(*m.engine);
    {
      SessionGuard guard = m.engine->lock_session();
      UnlockedSession* s = *m.engine->unlocked_session(guard);
      EXPECT_TRUE(post_call_signal(*m.engine, *s, room, records::CallSignal{records::call_signal::Leave{}}).has_value());
      EXPECT_EQ(take_current_call(*m.engine), std::optional<Id16>(room));
    }
    std::vector<EngineEvent> out;
    for (auto got = sub.try_recv(); got.has_value(); got = sub.try_recv()) {
      if (const auto* e = std::get_if<EngineEvent>(&*got)) out.push_back(*e);
    }
    return out;
  }

  // told renders the call events among `events` as "Joined <who>",
  // "Left <who>", "Invited <who>", "Emptied" (each for this room), in
  // order; events of other kinds are left out.
  std::vector<std::string> told(const std::vector<EngineEvent>& events) const {
    std::vector<std::string> out;
    for (const EngineEvent& e : events) {
      const auto* call = std::get_if<event::Call>(&e);
      if (call == nullptr) continue;
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            std::string line;
            if (v.room != room) line = "elsewhere ";
            if constexpr (std::is_same_v<V, CallEvent::Joined>) {
              line += "Joined " + name(v.who);
            } else if constexpr (std::is_same_v<V, CallEvent::Left>) {
              line += "Left " + name(v.who);
            } else if constexpr (std::is_same_v<V, CallEvent::Invited>) {
              line += "Invited " + name(v.from);
            } else if constexpr (std::is_same_v<V, CallEvent::Emptied>) {
              line += "Emptied";
            } else if constexpr (std::is_same_v<V, CallEvent::Ended>) {
              line += "Ended";
            } else {
              return;  // voice states and warnings say nothing here
            }
            out.push_back(line);
          },
          call->event.value);
    }
    return out;
  }

  std::vector<std::string> pass(GroupMember& m) { return told(w.mailbox_pass(m)); }

  std::string name(const Key32& who) const {
    if (who == a1->identity) return "alice";
    if (who == b1->identity) return "bob";
    return "someone";
  }

  // participants are the identities m's active call holds keys for.
  static std::vector<Key32> participants(GroupMember& m) {
    std::vector<Key32> out;
    CallStateGuard state(m.engine->call_area());
    if (!state->active) return out;
    for (const calls::ParticipantEntry& p : calls::call_participant_entries(state->active->keys)) {
      out.push_back(p.identity);
    }
    return out;
  }

  ConversationWorld w;
  GroupMember* a1 = nullptr;
  GroupMember* a2 = nullptr;
  GroupMember* b1 = nullptr;
  GroupMember* b2 = nullptr;
  Id16 room{};
  std::unique_ptr<test_sfu::TestSfu> sfu;
};

using Lines = std::vector<std::string>;

TEST(CallDirectTest, AJoinAndTheLastLeaveReachEveryDeviceOfBothAccountsAtTheirNextPass) {
  DirectCallWorld cw;
  GroupMember& a1 = *cw.a1;
  GroupMember& a2 = *cw.a2;
  GroupMember& b1 = *cw.b1;
  GroupMember& b2 = *cw.b2;

  ASSERT_TRUE(cw.enter(a1, true).has_value());
  // Both of bob's devices hear the call start, and of alice in it; alice's
  // other device hears nothing of her own call.
  EXPECT_EQ(cw.pass(b1), (Lines{"Invited alice", "Joined alice"}));
  EXPECT_EQ(cw.pass(b2), (Lines{"Invited alice", "Joined alice"}));
  EXPECT_EQ(cw.pass(a2), Lines{});

  ASSERT_TRUE(cw.enter(b1, false).has_value());
  EXPECT_EQ(DirectCallWorld::participants(b1), std::vector<Key32>{a1.identity});

  // The caller's very next pass brings bob's Join, and so does every other
  // device of both accounts that is not bob's own.
  EXPECT_EQ(cw.pass(a1), Lines{"Joined bob"});
  EXPECT_EQ(DirectCallWorld::participants(a1), std::vector<Key32>{b1.identity});
  EXPECT_EQ(cw.pass(a2), Lines{"Joined bob"});
  EXPECT_EQ(cw.pass(b2), Lines{});
  // Alice's answer to the newcomer changes nothing bob shows.
  EXPECT_EQ(cw.pass(b1), Lines{});

  // Alice leaves first: bob's device in the call keeps it, alone; bob's
  // other device knows of nobody left in it, so its invitation goes.
  EXPECT_EQ(cw.told(cw.leave(a1)), Lines{}) << "bob is still in the call";
  EXPECT_EQ(cw.pass(b1), Lines{"Left alice"});
  EXPECT_EQ(DirectCallWorld::participants(b1), std::vector<Key32>{});
  EXPECT_EQ(cw.pass(b2), (Lines{"Left alice", "Emptied"}));
  EXPECT_FALSE(call_invite_fresh(*b2.engine, cw.room)) << "a call nobody is in is not joined, but started anew";

  // Bob, the last one in it, leaves: his device hears the call is empty at
  // once, alice's two devices at their next pass.
  EXPECT_EQ(cw.told(cw.leave(b1)), Lines{"Emptied"});
  EXPECT_FALSE(call_invite_fresh(*b1.engine, cw.room));
  EXPECT_EQ(cw.pass(a1), (Lines{"Left bob", "Emptied"}));
  EXPECT_EQ(cw.pass(a2), (Lines{"Left bob", "Emptied"}));
  EXPECT_EQ(cw.pass(b2), Lines{}) << "bob's own Leave is no news to his other device";
}

// A session that ends on the caller's device, by the lock or by sign-out,
// still posts the call's Leave: bob's two devices, which never joined, hear
// alice leave and the call empty at their next pass, and their invitation
// goes.
TEST(CallDirectTest, ACallLeftByTheEndOfTheCallersSessionReachesTheOtherSideAsALeave) {
  struct Case {
    const char* why;
    std::function<void(GroupMember&)> end;  // ends a1's session
  };
  const Case cases[] = {
      {"the lock", [](GroupMember& m) { lock_engine(*m.engine); }},
      {"sign-out", [](GroupMember& m) { EXPECT_TRUE(sign_out(*m.engine).has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DirectCallWorld cw;
    GroupMember& a1 = *cw.a1;
    ASSERT_TRUE(cw.enter(a1, true).has_value());
    EXPECT_EQ(cw.pass(*cw.b1), (Lines{"Invited alice", "Joined alice"}));
    EXPECT_EQ(cw.pass(*cw.b2), (Lines{"Invited alice", "Joined alice"}));
    const std::shared_ptr<conc::Watch<bool>> stop = [&] {
      CallStateGuard state(a1.engine->call_area());
      return state->active->stop;
    }();

    c.end(a1);
    EXPECT_TRUE(stop->get()) << "the call is dropped on the device";
    EXPECT_FALSE(call_active(*a1.engine));
    for (GroupMember* b : {cw.b1, cw.b2}) {
      EXPECT_EQ(cw.pass(*b), (Lines{"Left alice", "Emptied"}));
      EXPECT_FALSE(call_invite_fresh(*b->engine, cw.room)) << "nobody is left in the call to join";
    }
  }
}

// A relay that is gone or never answers does not keep the caller's device
// from locking: the Leave gives up (at once, or at its bound while the
// relay holds the delivery) and the call is dropped as without it.
TEST(CallDirectTest, ALockWithTheRelayGoneStillLocksAndDropsTheCall) {
  struct Case {
    const char* why;
    // cut makes the relay fail; reached, when set, is true once the
    // Leave's delivery reached the relay and was kept there.
    std::function<void(test_relay::TestRelay&)> cut;
    std::function<bool(test_relay::TestRelay&)> reached;
  };
  const Case cases[] = {
      {"stopped: nothing answers on its port", [](test_relay::TestRelay& r) { r.stop(); }, nullptr},
      {"silent: the delivery is held and never answered",
       [](test_relay::TestRelay& r) {
         r.set_fault(test_relay::RouteId::kPostMailboxDelivery, test_relay::FaultMode::held());
       },
       [](test_relay::TestRelay& r) { return r.wait_until_held(test_relay::RouteId::kPostMailboxDelivery, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    DirectCallWorld cw;
    GroupMember& a1 = *cw.a1;
    ASSERT_TRUE(cw.enter(a1, true).has_value());
    const std::shared_ptr<conc::Watch<bool>> stop = [&] {
      CallStateGuard state(a1.engine->call_area());
      return state->active->stop;
    }();

    c.cut(*cw.w.server);
    lock_engine(*a1.engine);
    EXPECT_TRUE(std::holds_alternative<Locked>(a1.engine->status()));
    EXPECT_TRUE(stop->get());
    EXPECT_FALSE(call_active(*a1.engine));
    if (c.reached) {
      EXPECT_TRUE(c.reached(*cw.w.server)) << "the Leave was tried before the bound ended it";
    }
    cw.w.server->stop();  // lets a held delivery go before the world is torn down
  }
}

}  // namespace
}  // namespace orv::engine
