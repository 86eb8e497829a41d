// Received call signals against a test clock: ages, invites and the
// configured call server, room tokens, slots and members, and the work a
// signal queues for the active call.
#include "core/engine/conversations/calls/call_signals.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/testing/active_call.h"
#include "core/engine/testing/engine_fixture.h"
#include "core/records/signing.h"

namespace orv::engine {
namespace {

using testing::FakeSfuClient;

// Large enough that a stamp an hour before it stays above zero.
constexpr uint64_t kNow = 1'700'000'000'000;
const Id16 kCallRoom{0x51, 0x01};
const Id16 kOtherRoom{0x51, 0x02};
// Identities and devices are plain distinct byte patterns with no key pair behind them; the one
// signature these tests make is on the room token.
const Key32 kBob{0xb0};
const Key32 kCarol{0xc0};
const Id16 kPhone{0x0a};
const Id16 kLaptop{0x0b};

// SignalWorld: an unlocked engine whose configured relay key is one the
// test signs room tokens with, and whose call server is "Sfu.Example:4433"
// with a three-byte certificate.
struct SignalWorld {
  // relay_key, seed and dir have member initialisers, so they are ready before this body uses
  // them. The session has to be installed before its identity and device can be read into own and
  // own_device.
  SignalWorld() {
    clock = std::make_shared<TestClock>(kNow);
    relay = std::make_shared<testing::FakeRelay>(*clock);
    EngineConfig config;
    config.data_dir = dir.path();
    config.relay_url = "http://127.0.0.1:1";
    config.relay_id = relay_key.public_key();
    config.vault_kdf = testing::kTestKdf;
    config.sfu = SfuSettings{"Sfu.Example:4433", Bytes{1, 2, 3}};
    engine = Engine::create(std::move(config), relay, clock);
    // Held to the end of the constructor and released there, so that receive can take the session
    // lock itself.
    SessionGuard guard = engine->lock_session();
    engine->install_session(guard, testing::make_session(*engine, seed));
    own = (*engine->unlocked_session(guard))->identity().keys.identity_key();
    own_device = (*engine->unlocked_session(guard))->identity().device_id;
  }

  // Signs whatever room and slot it is given, so a test can get a properly signed token that does
  // not fit its Join.
  records::SignedRoomToken token(const Id16& room, uint64_t slot) const {
    records::RoomToken body;
    body.relay_id = relay_key.public_key();
    body.room = room;
    body.slot = slot;
    return records::sign_record(records::label::kRoomToken, body, relay_key);
  }

  // receive hands over a signal from (author, device) stamped `age_ms`
  // before the clock (negative: ahead of it) and renders its events.
  std::vector<std::string> receive(const records::CallSignal& signal, const Key32& author = kBob,
                                   const Id16& device = kPhone, int64_t age_ms = 0,
                                   const Id16& room = kCallRoom) {
    records::RoomOp op;
    // Worked out in signed numbers so that a negative age moves the stamp forward: -3'600'000
    // gives a stamp one hour after the clock.
    op.stamp.wall_ms = static_cast<uint64_t>(static_cast<int64_t>(clock->now_unix_ms()) - age_ms);
    op.stamp.device = device;
    op.room = room;
    op.author = author;
    op.kind = records::room_op::Call{signal};
    // receive_call_signal needs its caller to hold the session lock. The call-state lock must be
    // free here, so a test may not hold a CallStateGuard while calling receive.
    SessionGuard guard = engine->lock_session();
    std::vector<std::string> out;
    for (const EngineEvent& e : receive_call_signal(*engine, **engine->unlocked_session(guard), op)) {
      out.push_back(render(e));
    }
    return out;
  }

  // The token fits both the room and the slot, so what comes back depends on the slot table, the
  // members and the active call.
  std::vector<std::string> join(uint64_t slot, const Key32& author = kBob, const Id16& device = kPhone) {
    return receive(records::CallSignal{records::call_signal::Join{slot, token(kCallRoom, slot)}}, author, device);
  }

  // An identity no test expects shows up as "?", which fails the comparison instead of passing for
  // a known one.
  std::string name(const Key32& k) const {
    if (k == kBob) return "bob";
    if (k == kCarol) return "carol";
    if (k == own) return "own";
    return "?";
  }

  std::string render(const EngineEvent& e) const {
    // std::get throws on an event that is not a call event, so a stray one fails the test.
    const auto& c = std::get<event::Call>(e).event.value;
    if (const auto* v = std::get_if<CallEvent::Joined>(&c)) return "joined " + name(v->who);
    if (const auto* v = std::get_if<CallEvent::Left>(&c)) return "left " + name(v->who);
    if (const auto* v = std::get_if<CallEvent::Invited>(&c)) return "invited " + name(v->from);
    if (const auto* v = std::get_if<CallEvent::InviteRefused>(&c)) return "refused " + name(v->from);
    if (const auto* v = std::get_if<CallEvent::SlotContested>(&c)) {
      return "contested " + std::to_string(v->slot) + " " + name(v->holder) + " " + name(v->claimant);
    }
    if (std::get_if<CallEvent::Ended>(&c)) return "ended";
    if (std::get_if<CallEvent::Emptied>(&c)) return "emptied";
    const auto& v = std::get<CallEvent::Voice>(c);
    // The digits are muted, deafened and speaking in that order: muted and speaking but not
    // deafened gives 101.
    return "voice " + name(v.who) + " " + std::to_string(v.muted) + std::to_string(v.deafened) +
           std::to_string(v.speaking);
  }

  // slots renders the room's slot table: "slot:name ...".
  std::string slots(const Id16& room = kCallRoom) {
    // "-" means the room has no entry at all, an empty string that it has one with no slot taken.
    // The tests use this to tell a signal refused before it touched the room from one that left
    // the table empty.
    CallStateGuard state(engine->call_area());
    auto it = state->rooms.find(room);
    if (it == state->rooms.end()) return "-";
    std::string out;
    for (const auto& [slot, who] : it->second.slots) {
      Key32 identity{};
      std::copy(who.begin(), who.begin() + 32, identity.begin());
      out += (out.empty() ? "" : " ") + std::to_string(slot) + ":" + name(identity);
    }
    return out;
  }

  size_t members(const Id16& room = kCallRoom) {
    // Answers 0 for a room without an entry as well as for an emptied one; slots tells the two
    // apart.
    CallStateGuard state(engine->call_area());
    auto it = state->rooms.find(room);
    return it == state->rooms.end() ? 0 : it->second.members.size();
  }

  std::optional<uint64_t> invited_at(const Id16& room = kCallRoom) {
    CallStateGuard state(engine->call_area());
    auto it = state->rooms.find(room);
    if (it == state->rooms.end()) return std::nullopt;
    return it->second.invited_at;
  }

  // outbox renders the active call's queued work.
  std::vector<std::string> outbox() {
    // Needs an installed active call, since it dereferences state->active. It reads the queue
    // without draining it, so entries add up over a test until the test clears them.
    CallStateGuard state(engine->call_area());
    std::vector<std::string> out;
    for (const CallAction& a : state->active->outbox) {
      if (const auto* s = std::get_if<call_action::SubscribeSlot>(&a)) {
        out.push_back("subscribe " + std::to_string(s->slot));
      } else if (const auto* u = std::get_if<call_action::UnsubscribeSlot>(&a)) {
        out.push_back("unsubscribe " + std::to_string(u->slot));
      } else {
        const records::CallSignal& sig = std::get<call_action::Signal>(a).signal;
        if (const auto* j = std::get_if<records::call_signal::Join>(&sig.v)) {
          out.push_back("join " + std::to_string(j->slot));
        } else {
          // Signals other than Join appear by their variant index; the KeyUpdate that on_join
          // queues reads "signal 4".
          out.push_back("signal " + std::to_string(sig.v.index()));
        }
      }
    }
    return out;
  }

  // Members are destroyed in reverse order, so the engine reference goes before the relay, the
  // clock and the directory it works with.
  testing::TempDir dir;
  SecretArray<32> seed = *crypto::random_secret<32>();
  crypto::Ed25519KeyPair relay_key = *crypto::Ed25519KeyPair::generate();
  std::shared_ptr<TestClock> clock;
  std::shared_ptr<testing::FakeRelay> relay;
  std::shared_ptr<Engine> engine;
  Key32 own{};
  Id16 own_device{};
};

// The defaults match the call server SignalWorld configures, so a test changes just the part it is
// about.
records::CallSignal invite(std::string addr = "Sfu.Example:4433", Bytes cert = {1, 2, 3}, Id16 room = kCallRoom) {
  return records::CallSignal{records::call_signal::Invite{std::move(addr), std::move(cert), room}};
}
records::CallSignal leave() { return records::CallSignal{records::call_signal::Leave{}}; }
records::CallSignal voice() { return records::CallSignal{records::call_signal::Voice{true, false, true}}; }
records::CallSignal key_update(uint64_t key_id, uint8_t fill) {
  records::call_signal::KeyUpdate u;
  u.key_id = key_id;
  u.key.fill(fill);
  return records::CallSignal{u};
}

using Lines = std::vector<std::string>;

TEST(CallSignalsTest, SignalsAgeByTheEngineClock) {
  struct Case {
    const char* why;
    records::CallSignal signal;
    int64_t age_ms;
    Lines events;
  };
  // Each limit is tried at its last accepted millisecond and one past it; 3'600'000 for invites
  // and 120'000 for the other kinds.
  std::vector<Case> cases;
  cases.push_back({"an invite at its limit", invite(), 3'600'000, {"invited bob"}});
  cases.push_back({"an invite past it", invite(), 3'600'001, {}});
  cases.push_back({"a voice state at its limit", voice(), 120'000, {"voice bob 101"}});
  cases.push_back({"a voice state past it", voice(), 120'001, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SignalWorld w;
    EXPECT_EQ(w.receive(c.signal, kBob, kPhone, c.age_ms), c.events);
  }

  // A leave at its limit is handled, one past it is not.
  SignalWorld w;
  ASSERT_EQ(w.join(4), Lines{"joined bob"});
  EXPECT_EQ(w.receive(leave(), kBob, kPhone, 120'001), Lines{});
  // The late leave changed nothing: bob is still a member, so the next leave has someone to
  // remove.
  EXPECT_EQ(w.members(), 1u);
  EXPECT_EQ(w.receive(leave(), kBob, kPhone, 120'000), (Lines{"left bob", "emptied"}));
  EXPECT_EQ(w.members(), 0u);
  // Empty and not "-": the room's entry outlives its last member.
  EXPECT_EQ(w.slots(), "");
}

TEST(CallSignalsTest, InvitesMustNameThisRoomAndTheConfiguredServer) {
  {
    SignalWorld w;
    // Stamped an hour ahead: it counts as new, and is kept as made now, so it
    // does not stay joinable for ever.
    EXPECT_EQ(w.receive(invite(), kBob, kPhone, -3'600'000), Lines{"invited bob"});
    EXPECT_EQ(w.invited_at(), kNow);
    w.clock->advance(10);
    EXPECT_EQ(w.receive(invite("sfu.EXAMPLE:4433"), kBob, kPhone, 5), Lines{"invited bob"})
        << "ASCII letters compare without case";
    // The clock stands at kNow + 10 and the invite is 5 ms old, so its stamp is kNow + 5. Being in
    // the past it is kept as it is, and it replaces the time of the first invite.
    EXPECT_EQ(w.invited_at(), kNow + 5);
  }
  struct Case {
    const char* why;
    records::CallSignal signal;
    Lines events;
  };
  std::vector<Case> cases;
  cases.push_back({"another certificate", invite("Sfu.Example:4433", {1, 2, 4}), {"refused bob"}});
  cases.push_back({"a shorter certificate", invite("Sfu.Example:4433", {1, 2}), {"refused bob"}});
  cases.push_back({"another address", invite("Sfu.Example:4434"), {"refused bob"}});
  cases.push_back({"a case fold beyond ASCII", invite("Sfu.Example:4433\xc3\x9f"), {"refused bob"}});
  // No refusal either: the room named in the signal is compared before the server, and a mismatch
  // drops the invite silently.
  cases.push_back({"another room in the signal", invite("Sfu.Example:4433", {1, 2, 3}, kOtherRoom), {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SignalWorld w;
    EXPECT_EQ(w.receive(c.signal), c.events);
    // A refused invite must not leave a time behind, or the room would look joinable.
    EXPECT_EQ(w.invited_at(), std::nullopt);
  }

  SignalWorld none;
  // With no call server configured, even an invite that matched before is refused.
  none.engine->set_sfu_config(std::nullopt);
  EXPECT_EQ(none.receive(invite()), Lines{"refused bob"});
  EXPECT_EQ(none.invited_at(), std::nullopt);
}

TEST(CallSignalsTest, JoinsNeedATokenForTheirRoomAndSlot) {
  SignalWorld w;
  const crypto::Ed25519KeyPair stranger = *crypto::Ed25519KeyPair::generate();
  records::RoomToken body;
  body.relay_id = w.relay_key.public_key();
  body.room = kCallRoom;
  body.slot = 3;
  struct Case {
    const char* why;
    records::SignedRoomToken token;
  };
  // The body is right in every field, so the signature alone is what turns it down.
  records::SignedRoomToken forged = records::sign_record(records::label::kRoomToken, body, stranger);
  records::SignedRoomToken resigned = forged;
  resigned.signer = w.relay_key.public_key();  // the relay's name over another key's signature
  records::RoomToken other_relay = body;
  other_relay.relay_id = stranger.public_key();
  const Case cases[] = {
      {"signed by another key", forged},
      {"the relay named over another's signature", resigned},
      {"naming another relay", records::sign_record(records::label::kRoomToken, other_relay, w.relay_key)},
      {"for another room", w.token(kOtherRoom, 3)},
      {"for another slot", w.token(kCallRoom, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // All cases claim slot 3 in kCallRoom, which is what `body` names, so each token is wrong in
    // one respect.
    EXPECT_EQ(w.receive(records::CallSignal{records::call_signal::Join{3, c.token}}), Lines{});
    // "-" shows that the token is checked before a room entry is made. It also lets the cases
    // share one world, as none leaves anything behind.
    EXPECT_EQ(w.slots(), "-");
    EXPECT_EQ(w.members(), 0u);
  }
}

TEST(CallSignalsTest, SlotsAndMembersFollowJoinsAndLeaves) {
  SignalWorld w;
  EXPECT_EQ(w.join(7, kBob, kPhone), Lines{"joined bob"});
  // Carol counts as joined although the table still names bob: members and slot holders are
  // separate records.
  EXPECT_EQ(w.join(7, kCarol, kPhone), (Lines{"contested 7 bob carol", "joined carol"}));
  EXPECT_EQ(w.slots(), "7:bob") << "the holder keeps the slot";
  EXPECT_EQ(w.members(), 2u);

  EXPECT_EQ(w.join(7, kBob, kPhone), Lines{}) << "a repeated join is silent";
  EXPECT_EQ(w.join(9, kBob, kPhone), Lines{"joined bob"});
  // Slot 7 is now free in the table, yet carol does not inherit it; her claim failed when she
  // joined and is not tried again.
  EXPECT_EQ(w.slots(), "9:bob") << "a new slot frees the old one";

  // The same identity on another device is another participant, so this leave removes nothing and
  // bob's phone stays in.
  EXPECT_EQ(w.receive(leave(), kBob, kLaptop), Lines{}) << "a device never seen";
  EXPECT_EQ(w.receive(invite(), kBob, kPhone), Lines{"invited bob"});
  EXPECT_EQ(w.receive(leave(), kBob, kPhone), Lines{"left bob"}) << "carol is still in the call";
  EXPECT_EQ(w.slots(), "");
  // The invite is kept while carol remains a member, which is why this leave brought no Emptied.
  EXPECT_TRUE(w.invited_at().has_value());
  EXPECT_EQ(w.receive(leave(), kCarol, kPhone), (Lines{"left carol", "emptied"})) << "the last one left";
  EXPECT_FALSE(w.invited_at().has_value()) << "an invite to a call nobody is in is not joined";
  EXPECT_EQ(w.join(9, kBob, kPhone), Lines{"joined bob"}) << "joined again after a leave";

  // Every signal of the own identity is ignored, whichever device sent it.
  EXPECT_EQ(w.receive(voice(), w.own, kLaptop), Lines{});
  EXPECT_EQ(w.receive(invite(), w.own, kLaptop), Lines{});
  EXPECT_EQ(w.join(11, w.own, kLaptop), Lines{});
  // The own identity's Join carried a good token, yet slot 11 was not claimed.
  EXPECT_EQ(w.slots(), "9:bob");
}

TEST(CallSignalsTest, ARoomKeepsAtMostAThousandMembers) {
  SignalWorld w;
  // Key updates fill the room because each makes a member without a token or a slot. Copying the
  // counter into the device id makes the devices distinct.
  for (uint32_t i = 0; i < kMaxCallMembersPerRoom; ++i) {
    Id16 device{};
    std::memcpy(device.data(), &i, sizeof i);
    ASSERT_EQ(w.receive(key_update(i, 1), kBob, device), Lines{});
  }
  EXPECT_EQ(w.members(), kMaxCallMembersPerRoom);
  // As a counter this would be 0xffffffff, a device the loop has not used.
  const Id16 one_more{0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(w.join(5, kBob, one_more), Lines{});
  EXPECT_EQ(w.receive(key_update(1, 1), kBob, one_more), Lines{});
  EXPECT_EQ(w.members(), kMaxCallMembersPerRoom);
  // The refused join took no slot either, since the limit is checked before the claim.
  EXPECT_EQ(w.slots(), "");
  // A known member is handled as before.
  EXPECT_EQ(w.join(5, kBob, Id16{}), Lines{"joined bob"});
  EXPECT_EQ(w.slots(), "5:bob");
}

TEST(CallSignalsTest, JoinsQueueWorkForTheActiveCall) {
  SignalWorld w;
  auto client = std::make_shared<FakeSfuClient>(2);
  // A call on random keys with this device in slot 2, which is the "join 2" it announces to
  // newcomers.
  testing::install_active_call(*w.engine, testing::random_active_call(kCallRoom, w.own, w.own_device, 2, client));

  EXPECT_EQ(w.join(7, kBob, kPhone), Lines{"joined bob"});
  EXPECT_EQ(w.outbox(), (Lines{"subscribe 7", "join 2", "signal 4"})) << "a newcomer";
  EXPECT_EQ(w.join(7, kBob, kPhone), Lines{});
  EXPECT_EQ(w.outbox(), (Lines{"subscribe 7", "join 2", "signal 4"})) << "the same slot again changes nothing";

  EXPECT_EQ(w.join(8, kBob, kPhone), Lines{"joined bob"});
  // Moving from 7 to 8 unsubscribes 7 because no other participant is on it, then announces this
  // device again as for a newcomer.
  EXPECT_EQ(w.outbox(), (Lines{"subscribe 7", "join 2", "signal 4", "unsubscribe 7", "subscribe 8", "join 2",
                               "signal 4"}));

  // Carol shares slot 8's holder's old slot: moving bob away from 7 would not
  // release it while she is on it.
  {
    // Kept in a block of its own, because the next join takes the same call-state lock and would
    // otherwise wait on this guard.
    CallStateGuard state(w.engine->call_area());
    state->active->outbox.clear();
  }
  // The contested slot still counts for carol in the active call, so two participants are now on
  // 8.
  EXPECT_EQ(w.join(8, kCarol, kPhone), (Lines{"contested 8 bob carol", "joined carol"}));
  EXPECT_EQ(w.join(9, kBob, kPhone), Lines{"joined bob"});
  // Carol's join queued the first three entries and bob's move the rest. There is no "unsubscribe
  // 8" between them, as carol still needs that slot.
  EXPECT_EQ(w.outbox(), (Lines{"subscribe 8", "join 2", "signal 4", "subscribe 9", "join 2", "signal 4"}));

  // A key update sets the announced key of a participant of a random-key call.
  EXPECT_EQ(w.receive(key_update(77, 0x33), kBob, kPhone), Lines{});
  {
    CallStateGuard state(w.engine->call_area());
    const auto& entry = state->active->keys.participants.at(calls::participant_id(kBob, kPhone));
    ASSERT_TRUE(entry.receive.has_value());
    EXPECT_EQ(entry.receive->key_id(), 77u);
    // The key update replaced the key and left the slot from the last join alone.
    EXPECT_EQ(entry.slot, 9u);
  }

  // A leave releases the slot when no one else holds it.
  {
    CallStateGuard state(w.engine->call_area());
    state->active->outbox.clear();
  }
  // No Emptied follows, because this device's own call is still in the room.
  EXPECT_EQ(w.receive(leave(), kCarol, kPhone), Lines{"left carol"});
  // Bob moved to 9 earlier, so carol was the last one on 8.
  EXPECT_EQ(w.outbox(), Lines{"unsubscribe 8"});
}

TEST(CallSignalsTest, KeyUpdatesAreIgnoredInADerivedCall) {
  SignalWorld w;
  // The call's keys derive from this secret at epoch 3, so participants have a receive key without
  // announcing one.
  calls::CallSecret secret{SecretArray<32>(), 3};
  testing::install_active_call(*w.engine, testing::derived_active_call(kCallRoom, kCallRoom, std::move(secret), w.own,
                                                                       w.own_device, 2,
                                                                       std::make_shared<FakeSfuClient>(2)));
  EXPECT_EQ(w.join(7, kBob, kPhone), Lines{"joined bob"});
  EXPECT_EQ(w.outbox(), (Lines{"subscribe 7", "join 2"})) << "no key update in a derived call";
  std::optional<calls::SframeKey> derived;
  {
    CallStateGuard state(w.engine->call_area());
    // Cloned before the key update arrives, to have the earlier key to compare with afterwards.
    derived = state->active->keys.participants.at(calls::participant_id(kBob, kPhone)).receive->clone();
  }
  EXPECT_EQ(w.receive(key_update(77, 0x33), kBob, kPhone), Lines{});
  CallStateGuard state(w.engine->call_area());
  // The announced key 77 must not replace the derived one, or frames under the group's key could
  // no longer be opened.
  EXPECT_TRUE(*state->active->keys.participants.at(calls::participant_id(kBob, kPhone)).receive == *derived);
}

}  // namespace
}  // namespace orv::engine
