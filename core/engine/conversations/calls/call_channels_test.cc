// Calls in server channels, against a server state held in the store and a
// test server that answers with the real permission rules: which channels may hold a call,
// whose group gives the keys, and what a change of the rules takes away.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/seams/channel_posting.h"
#include "core/engine/testing/active_call.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/servers/permissions.h"

namespace orv::engine {
namespace {

using testing::EngineWorld;
using testing::FakeSfuClient;

const Id16 kServer{0x5e};
const Id16 kVoice{0xc1};
const Id16 kText{0xc2};
const Id16 kPrivate{0xc3};
const Id16 kMuted{0xa0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x21};
const Key32 kOwner{0x0e};
const Key32 kBob{0xb0};
const Key32 kCarol{0xc0};

// TestServer answers posts with the real rules.
class TestServer final : public ChannelPosting {
 public:
  // Keeps a missing permission apart from every other refusal, because the tests expect a muted
  // caller to see not_permitted and other refusals to surface as invalid input.
  ChannelPostVerdict check_channel_post(const records::ServerState& s, const records::Key32& identity,
                                        const records::Id16& channel, const records::RoomOpKind& kind) override {
    auto verdict = servers::check_channel_post(s, identity, channel, kind);
    if (verdict) return ChannelPostVerdict::kAllowed;
    return verdict.error().code == servers::kRefusalMissingPermission ? ChannelPostVerdict::kMissingPermission
                                                                      : ChannelPostVerdict::kRefused;
  }
  Result<void, records::EngineError> post_to_channel(Engine&, UnlockedSession&, const records::Id16&,
                                                     const records::RoomOp&, const records::HlcState&,
                                                     const records::ServerState&, std::vector<EngineEvent>&,
                                                     std::stop_token) override {
    // Nothing in these tests needs a post to succeed, so one that was attempted would get an
    // error.
    return Err(records::EngineError::invalid_input("room"));
  }
  Result<std::vector<Bytes>, records::EngineError> server_group_members_check(Engine&, UnlockedSession&,
                                                                              const records::Id16&,
                                                                              const mls::Group&) override {
    return std::vector<Bytes>{};
  }
};

// server_state: a Voice, a Text and a private Voice channel; `owner` owns
// it; holders of kMuted may not call in the Voice channel.
records::ServerState server_state(const Key32& owner) {
  records::ServerState s;
  s.id = kServer;
  s.owner = owner;
  s.name = "server";
  auto channel = [&](const Id16& id, const char* name, records::ChannelKind kind, bool is_private) {
    // Indexing creates the channel entry on first use, and the fields are then set in place.
    records::ServerChannel& c = s.channels[id];
    c.name = name;
    c.kind = kind;
    c.is_private = is_private;
  };
  channel(kVoice, "voice", records::ChannelKind::kVoice, false);
  channel(kText, "text", records::ChannelKind::kText, false);
  channel(kPrivate, "private", records::ChannelKind::kVoice, true);
  records::ServerRole muted;
  muted.name = "muted";
  muted.permissions = 0x07;
  s.roles.insert_or_assign(kMuted, muted);
  // The denial sits on the pair of channel and role, so kMuted takes the call bit away in kVoice
  // only. A member is muted by adding this role to member_roles.
  s.overrides[{kVoice, kMuted}].deny = servers::perm::kCall;
  return s;
}

// ChannelWorld: an engine whose store indexes kVoice, kText and kPrivate as
// channels of kServer, whose state it holds once `hold` stores one.
struct ChannelWorld {
  ChannelWorld() {
    session = w.unlock();
    own = session->identity().keys.identity_key();
    own_device = session->identity().device_id;
    server = std::make_shared<TestServer>();
    w.engine->set_channel_posting(server);
    // Only the channel index is written here. Until hold runs, the rooms are known to belong to
    // kServer but its rules are not, a state that several tests check on purpose.
    for (const Id16& room : {kVoice, kText, kPrivate}) {
      EXPECT_TRUE(w.with_session([&](UnlockedSession& s) {
                     return s.identity().store->kv_put(kChannelIndexNamespace, room, kServer);
                   }).has_value());
    }
  }
  // Runs f with the engine and the unlocked session and hands back whatever f returns.
  template <typename F>
  auto run(F&& f) {
    return w.with_session([&](UnlockedSession& s) { return f(*w.engine, s); });
  }
  // hold stores `state` as kServer's state on this device.
  void hold(const records::ServerState& state) {
    // The record goes under the same key each time, so a test changes the rules by editing its
    // copy of the state and calling hold again.
    records::ServerRecord record;
    record.state = state;
    ASSERT_TRUE(run([&](Engine&, UnlockedSession& s) {
                  return s.identity().store->kv_put(kServersNamespace, kServer, record.to_versioned());
                }).has_value());
  }
  EngineWorld w;
  UnlockedSession* session = nullptr;
  Key32 own{};
  Id16 own_device{};
  std::shared_ptr<TestServer> server;
};

TEST(CallChannelsTest, WhichChannelsMayHoldACall) {
  struct Case {
    const char* why;
    bool own_is_owner;
    bool own_muted;
    Id16 room;
    std::optional<records::EngineError> error;
  };
  // The cases tell the refusals apart: wrong channel kind, missing permission and missing group
  // each give their own error. The Text and private cases make the own identity the owner, so that
  // a lack of permission cannot be what refuses them.
  const Case cases[] = {
      {"a public Voice channel with the call bit", false, false, kVoice, std::nullopt},
      {"a Text channel, even for the owner", true, false, kText, records::EngineError::invalid_input("request")},
      {"a Voice channel without the call bit", false, true, kVoice, records::EngineError::not_permitted()},
      {"a private channel whose group is not held", true, false, kPrivate, records::EngineError::invalid_input("room")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh world for each case, so no stored state or role carries over from the one before.
    ChannelWorld cw;
    records::ServerState state = server_state(c.own_is_owner ? cw.own : kOwner);
    // Without this line the own identity holds no role at all, and the first case shows that such
    // a member may call in kVoice.
    if (c.own_muted) state.member_roles[cw.own].insert(kMuted);
    cw.hold(state);
    auto checked = cw.run([&](Engine& e, UnlockedSession& s) { return call_room_check(e, s, c.room); });
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
      if (*c.error == records::EngineError::not_permitted()) {
        EXPECT_EQ(checked.error().display(), "the server's rules do not allow this");
      }
    } else {
      EXPECT_TRUE(checked.has_value()) << checked.error().code();
    }
  }

  // A server whose state is not held is an unknown room.
  ChannelWorld cw;
  // The index still maps kVoice to kServer here, so the refusal comes from the state that was
  // never stored, not from an unknown channel id.
  auto checked = cw.run([&](Engine& e, UnlockedSession& s) { return call_room_check(e, s, kVoice); });
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error(), records::EngineError::invalid_input("room"));
}

TEST(CallChannelsTest, KeysComeFromThePrivateChannelOrTheServer) {
  ChannelWorld cw;
  auto kind_of = [&](const Id16& room) {
    auto k = cw.run([&](Engine& e, UnlockedSession& s) { return call_room_kind(e, s, room); });
    EXPECT_TRUE(k.has_value());
    // A failed lookup has already been recorded by the expectation; the default value lets the
    // test go on to its comparisons instead of reading an empty result.
    return k ? *k : CallRoomKind{};
  };
  // The index alone is enough to name the server as the source of keys for this channel.
  EXPECT_EQ(kind_of(kVoice), (CallRoomKind{true, kServer})) << "no state held yet";
  cw.hold(server_state(kOwner));
  EXPECT_EQ(kind_of(kVoice), (CallRoomKind{true, kServer}));
  // A private channel answers with its own id, since its keys come from its own group, while the
  // public one above answers with the server's.
  EXPECT_EQ(kind_of(kPrivate), (CallRoomKind{true, kPrivate}));
  // This id was never put in the channel index, so it is treated as a room outside any server and
  // supplies its own keys.
  const Id16 direct{0x44};
  EXPECT_EQ(kind_of(direct), (CallRoomKind{false, direct}));

  // The scope carries the state, so other identities are checked.
  CallScope scope = cw.run([&](Engine& e, UnlockedSession& s) { return call_scope_of_room(e, s, kVoice); });
  ASSERT_TRUE(scope.server_state.has_value());
  records::ServerState& state = *scope.server_state;
  // The edit touches only the state inside the scope, not the stored record. Bob being refused
  // below therefore shows that call_permitted judges by the scope it is given; Carol, who has no
  // role, stays permitted.
  state.member_roles[kBob].insert(kMuted);
  EXPECT_FALSE(call_permitted(*cw.w.engine, scope, kBob));
  EXPECT_TRUE(call_permitted(*cw.w.engine, scope, kCarol));
  CallScope none = cw.run([&](Engine& e, UnlockedSession& s) { return call_scope_of_room(e, s, direct); });
  EXPECT_FALSE(none.server_state.has_value());
  // Bob is allowed here although he was muted above: a scope without server state has no rules to
  // refuse him by.
  EXPECT_TRUE(call_permitted(*cw.w.engine, none, kBob));
}

// Turns events into short strings so that order and number can be compared at once. An event that
// is not a call event makes std::get throw, and an unexpected call event shows up as "other"
// instead of being skipped.
std::vector<std::string> render(const std::vector<EngineEvent>& events) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) {
    const auto& c = std::get<event::Call>(e).event.value;
    if (const auto* l = std::get_if<CallEvent::Left>(&c)) {
      out.push_back(std::string("left ") + (l->who == kBob ? "bob" : l->who == kCarol ? "carol" : "?"));
    } else if (std::get_if<CallEvent::Ended>(&c)) {
      out.push_back("ended");
    } else {
      out.push_back("other");
    }
  }
  return out;
}

// add_member puts (identity, device) on `slot` in the room's table and in
// the active call's participant table.
void add_member(Engine& engine, const Key32& identity, const Id16& device, uint64_t slot) {
  // The guard covers all the tables, which have to agree: members maps the participant to its
  // slot, slots maps the slot back, and the active call holds the participant's key. Install the
  // active call first, or the key step is skipped and only the room's tables are filled.
  CallStateGuard state(engine.call_area());
  RoomCallInfo& info = state->rooms[kVoice];
  const calls::ParticipantId who = calls::participant_id(identity, device);
  info.members[who].slot = slot;
  info.slots[slot] = who;
  if (state->active) {
    ASSERT_TRUE(calls::install_participant_key(state->active->keys, identity, device, slot));
  }
}

TEST(CallChannelsTest, ARuleChangeDropsWhoMayNoLongerCall) {
  // The own identity keeps the call bit; Bob (two devices) loses it.
  {
    ChannelWorld cw;
    // The own identity owns the server, so the new rules below leave its call running and only Bob
    // is affected.
    records::ServerState rules = server_state(cw.own);
    cw.hold(rules);
    testing::install_active_call(*cw.w.engine, testing::random_active_call(kVoice, cw.own, cw.own_device, 1,
                                                                           std::make_shared<FakeSfuClient>(1)));
    add_member(*cw.w.engine, kBob, Id16{1}, 5);
    add_member(*cw.w.engine, kCarol, Id16{1}, 6);
    rules.member_roles[kBob].insert(kMuted);
    // The new rules are stored only after both members are in the call, so pruning finds someone
    // who was allowed to join and no longer is.
    cw.hold(rules);
    auto events = cw.run([&](Engine& e, UnlockedSession& s) { return prune_call_members(e, s, kServer); });
    EXPECT_EQ(render(events), std::vector<std::string>{"left bob"}) << "once, though bob was in both tables";
    CallStateGuard state(cw.w.engine->call_area());
    ASSERT_TRUE(state->active.has_value());
    EXPECT_EQ(state->active->outbox, (std::vector<CallAction>{call_action::UnsubscribeSlot{5}}));
    // Two members were added and Bob was removed, so one entry, Carol's, is left in each of the
    // three tables.
    EXPECT_EQ(state->rooms[kVoice].members.size(), 1u);
    EXPECT_EQ(state->rooms[kVoice].slots.size(), 1u);
    EXPECT_EQ(state->active->keys.participants.size(), 1u);
  }
  // The own identity loses it: its call ends once, and each member without
  // the bit is reported once.
  {
    ChannelWorld cw;
    // Someone else owns the server this time, so the own identity is an ordinary member whom the
    // muted role can shut out.
    records::ServerState rules = server_state(kOwner);
    cw.hold(rules);
    ActiveCall call = testing::random_active_call(kVoice, cw.own, cw.own_device, 1, std::make_shared<FakeSfuClient>(1));
    // A second handle to the stop watch, taken before the call is moved into the engine. Pruning
    // removes the active call, and this handle is what still lets the test see that stop was set.
    std::shared_ptr<conc::Watch<bool>> stop = call.stop;
    testing::install_active_call(*cw.w.engine, std::move(call));
    add_member(*cw.w.engine, kBob, Id16{1}, 5);
    add_member(*cw.w.engine, kCarol, Id16{1}, 6);
    rules.member_roles[cw.own].insert(kMuted);
    rules.member_roles[kBob].insert(kMuted);
    cw.hold(rules);
    auto events = cw.run([&](Engine& e, UnlockedSession& s) { return prune_call_members(e, s, kServer); });
    // The end of the own call comes first, then Bob's leaving. Carol is not reported, because she
    // still has the call bit even though this device is no longer in the call.
    EXPECT_EQ(render(events), (std::vector<std::string>{"ended", "left bob"}));
    EXPECT_TRUE(stop->get());
    CallStateGuard state(cw.w.engine->call_area());
    EXPECT_FALSE(state->active.has_value());
  }
  // No state: nothing.
  ChannelWorld cw;
  // With no stored rules there is nothing to judge members by, so pruning reports no one.
  auto events = cw.run([&](Engine& e, UnlockedSession& s) { return prune_call_members(e, s, kServer); });
  EXPECT_TRUE(events.empty());
}

}  // namespace
}  // namespace orv::engine
