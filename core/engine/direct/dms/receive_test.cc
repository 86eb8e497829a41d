// Receiving direct operations between two real installations on the test
// relay on 127.0.0.1: Alice claims one of Bob's keys and writes to him with
// a real Olm session; Bob's receive path decides what is stored.
#include "core/engine/direct/dms/receive.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/engine/state/sealing/olm_sessions.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/mailbox_world.h"
#include "core/storage/state_files.h"

namespace orv::engine {
namespace {

using records::RoomOp;
using testing::MailPeer;
using Kind = ItemOutcome::Kind;

// Every clock in these tests stands at this time, in milliseconds, and stamps are given relative
// to it, so a limit on how far ahead a stamp may be is tested to the exact millisecond.
constexpr uint64_t kNow = 1'800'000'000'000;

// Alice's sending side is simulated: her Olm sessions live in alice_list_, body() encrypts with
// them, and most tests hand the envelope straight to Bob's receive_dm_op. Only the last two tests
// go through the relay and the mailbox pass. Bob's side is the real store and account, which
// kept() reads back.
class ReceiveDmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    clock_->set(kNow);
    test_relay::Options options;
    options.clock = clock_.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(started).value();
    alice_ = std::make_unique<MailPeer>(*server_, clock_, "alice");
    bob_ = std::make_unique<MailPeer>(*server_, clock_, "bob");
    bob_->with_session([&](UnlockedSession& s) {
      // Bob must publish before Alice claims below, since her claim takes the keys he has put on
      // the relay.
      ASSERT_TRUE(publish_key_packages(bob_->engine(), s, KeyPlan{3, 0, false}, {}));
    });
    alice_->with_session([&](UnlockedSession& s) {
      auto claimed = claim_device_keys(alice_->engine(), s, bob_->identity(), {});
      ASSERT_TRUE(claimed);
      ASSERT_EQ(claimed->size(), 1u);
      const relay::ClaimedDevice& d = claimed->front();
      ASSERT_TRUE(d.one_time_key);
      // Copied into the fixture because d refers into a result local to this lambda, and the
      // fallback key test opens further sessions from the same claim.
      claimed_ = d;
      // The outbound session is built on Bob's one-time key, so the first message Bob accepts from
      // it uses that key up in his account.
      ASSERT_TRUE(create_outbound_olm_session(alice_list_, s.identity().device_state,
                                              d.device_cert.body.olm_identity_key, d.one_time_key->key));
    });
    befriend(*alice_, *bob_, FriendState::kFriends);
    befriend(*bob_, *alice_, FriendState::kFriends);
    // Computed here as (Alice, Bob), while check_received_op computes it on Bob's side as (Bob,
    // Alice). Both must give the same id, or every message here would fail the room check.
    room_ = rooms::dm_room_id(alice_->identity(), bob_->identity());
  }

  // Writes the entry directly into one peer's store, with no request or acceptance exchanged, so a
  // test can put either side in a chosen state.
  static void befriend(MailPeer& in, const MailPeer& other, FriendState state) {
    in.with_session([&](UnlockedSession& s) {
      FriendEntry e;
      e.identity = other.identity();
      e.x25519_key = other.x25519();
      e.username = "friend";
      e.state = state;
      ASSERT_TRUE(put_friend(*s.identity().store, e));
    });
  }

  // The stamp is what has_op looks up and what message_id is made from. Messages meant to be
  // distinct in one test therefore need a different wall or counter, or the later one is handled
  // as a replay.
  RoomOp message(std::string text, uint64_t wall = kNow, uint32_t counter = 0) {
    RoomOp op;
    op.stamp = records::Stamp{wall, counter, alice_->device()};
    op.room = room_;
    op.author = alice_->identity();
    records::room_op::Message m;
    m.body = Bytes(text.begin(), text.end());
    op.kind = std::move(m);
    return op;
  }

  // body encrypts plaintext for Bob's device with Alice's session and puts
  // it in an opened envelope from Alice's device.
  envelope::EnvelopeBody body(Bytes plaintext, std::optional<Id16> copy_device = std::nullopt) {
    // Each call advances Alice's session, so passing the same operation twice gives two different
    // ciphertexts. That lets a test repeat an operation without repeating its message key.
    auto m = olm_encrypt(alice_list_, plaintext);
    EXPECT_TRUE(m);
    envelope::payload::DirectOp op;
    Id16 other = bob_->device();
    // XOR with a nonzero value always changes the byte, so this id can't equal Bob's device.
    other[0] ^= 0x55;
    // A copy for another device first: the receiver must pick its own.
    op.copies.push_back(envelope::DeviceCiphertext{other, *m});
    // Both copies carry the same ciphertext. Passing copy_device leaves no copy addressed to Bob's
    // device, although he could decrypt the bytes.
    op.copies.push_back(envelope::DeviceCiphertext{copy_device.value_or(bob_->device()), *m});
    envelope::EnvelopeBody b;
    b.sender = alice_->identity();
    b.sender_device = alice_->device();
    b.recipient = bob_->identity();
    b.sent_ms = kNow;
    b.payload = std::move(op);
    return b;
  }
  envelope::EnvelopeBody body(const RoomOp& op) { return body(records::encode_room_op(op)); }

  // Runs inside with_session, as receive_dm_op needs the session lock held. It uses the overload
  // without a cache, so each call folds the room afresh.
  ItemOutcome receive(const envelope::EnvelopeBody& b) {
    return bob_->with_session([&](UnlockedSession& s) { return receive_dm_op(bob_->engine(), s, b); });
  }

  // Snapshot: what Bob keeps that a dropped operation must not change.
  struct Kept {
    std::string account;
    // Empty until a first operation from Alice's device is stored, which is different from a
    // stored but changed list.
    std::optional<std::string> sessions;
    records::HlcState clock;
    size_t messages = 0;
  };
  Kept kept() {
    Kept k;
    bob_->with_session([&](UnlockedSession& s) {
      // This is the account held in memory, not the saved file;
      // StoresOnceAndKeepsSessionsAndAccount compares the two.
      SecretBuffer p = s.identity().device_state.pickle();
      k.account.assign(reinterpret_cast<const char*>(p.data()), p.size());
      // The stored bytes are compared without decoding, so even a ratchet that moved by one
      // message shows as a difference.
      auto v = s.identity().store->kv_get(kOlmSessionsNamespace, olm_sessions_key(alice_->identity(), alice_->device()));
      EXPECT_TRUE(v);
      if (v && *v) k.sessions = std::string(reinterpret_cast<const char*>((*v)->data()), (*v)->size());
      auto c = load_hlc(s);
      EXPECT_TRUE(c);
      if (c) k.clock = *c;
    });
    auto msgs = load_room_messages(bob_->engine(), room_);
    EXPECT_TRUE(msgs);
    if (msgs) k.messages = msgs->size();
    return k;
  }
  static void expect_same(const Kept& a, const Kept& b) {
    EXPECT_EQ(a.account, b.account);
    EXPECT_EQ(a.sessions, b.sessions);
    EXPECT_EQ(a.clock.wall_ms, b.clock.wall_ms);
    EXPECT_EQ(a.clock.counter, b.clock.counter);
    EXPECT_EQ(a.messages, b.messages);
  }

  // Declaration order matters: members are destroyed in reverse, so the peers go before the relay
  // they were built on, and the relay before the clock it holds by raw pointer.
  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<test_relay::TestRelay> server_;
  std::unique_ptr<MailPeer> alice_;
  std::unique_ptr<MailPeer> bob_;
  OlmSessions alice_list_;
  relay::ClaimedDevice claimed_;
  Id16 room_{};
};

// Calls the check alone, without encryption or storage. The case with both author and device wrong
// expects code 1 rather than 2, which pins the order of the checks.
TEST_F(ReceiveDmTest, CheckReceivedOpFirstFailingCheckWins) {
  const Key32 own = bob_->identity();
  RoomOp ok = message("hi");
  EXPECT_EQ(check_received_op(ok, alice_->identity(), alice_->device(), own), kReceivedOpOk);
  struct Case {
    const char* why;
    std::function<void(RoomOp&, Key32&, Id16&)> change;
    uint8_t code;
  };
  const std::vector<Case> cases = {
      {"author is not the sender, stamp device matches", [](RoomOp& o, Key32&, Id16&) { o.author[0] ^= 1; },
       kReceivedOpAuthor},
      {"author and device both wrong: author first",
       [](RoomOp& o, Key32&, Id16&) {
         o.author[0] ^= 1;
         o.stamp.device[0] ^= 1;
       },
       kReceivedOpAuthor},
      {"stamp device is not the sending device", [](RoomOp&, Key32&, Id16& d) { d[0] ^= 1; }, kReceivedOpDevice},
      {"room of another pair", [](RoomOp& o, Key32&, Id16&) { o.room[0] ^= 1; }, kReceivedOpRoom},
      {"body over the limit",
       [](RoomOp& o, Key32&, Id16&) { std::get<records::room_op::Message>(o.kind).body = Bytes(8193, 'a'); },
       kReceivedOpLimits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a fresh copy of the valid operation and the true sender and device, so
    // one case's change can't carry over into the next.
    RoomOp op = ok;
    Key32 sender = alice_->identity();
    Id16 device = alice_->device();
    c.change(op, sender, device);
    EXPECT_EQ(check_received_op(op, sender, device, own), c.code);
  }
}

// Since no case is kept, Bob's one-time key stays unused in his held account. That is why every
// later case can still open a session from the same key and reach the check it is meant for.
TEST_F(ReceiveDmTest, FaultyCopiesAreDroppedAndChangeNothing) {
  const Kept before = kept();
  struct Case {
    const char* why;
    // A function rather than a ready envelope, so that each message is encrypted when its turn
    // comes in the loop.
    std::function<envelope::EnvelopeBody()> make;
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no copy for this device",
       [&] {
         // Differs from Bob's device in byte 1, while the filler copy in body() differs in byte 0,
         // so neither copy matches. The drop comes from the device id alone.
         Id16 other = bob_->device();
         other[1] ^= 1;
         return body(records::encode_room_op(message("x")), other);
       },
       Kind::kDrop},
      {"author is not the sender",
       [&] {
         RoomOp op = message("x");
         // Only the operation names Bob as author; the envelope's sender is still Alice. It
         // therefore takes the friend path, not the path for copies from an own device, and fails
         // the author check.
         op.author = bob_->identity();
         return body(op);
       },
       Kind::kDrop},
      {"stamp device is not the sending device",
       [&] {
         RoomOp op = message("x");
         // The envelope's sender_device keeps the true id, so the stamp and the envelope disagree.
         op.stamp.device[0] ^= 1;
         return body(op);
       },
       Kind::kDrop},
      {"another room",
       [&] {
         RoomOp op = message("x");
         op.room[0] ^= 1;
         return body(op);
       },
       Kind::kDrop},
      {"over the limits", [&] { return body(message(std::string(8193, 'a'))); }, Kind::kDrop},
      {"0x02 prefix",
       [&] {
         Bytes p = records::encode_room_op(message("x"));
         // Only the first byte is overwritten; the rest stays a proper encoding.
         p[0] = 0x02;
         return body(p);
       },
       Kind::kDrop},
      {"trailing byte",
       [&] {
         Bytes p = records::encode_room_op(message("x"));
         // The bytes before it are a complete, acceptable operation, so this passes only if
         // decoding refuses leftover input.
         p.push_back(0);
         return body(p);
       },
       Kind::kDrop},
      {"empty plaintext", [&] { return body(Bytes{}); }, Kind::kDrop},
      {"stamped 300,001 ms ahead", [&] { return body(message("x", kNow + 300'001)); }, Kind::kRetryWithinDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Every copy is a pre-key message that would make an inbound session.
    EXPECT_EQ(receive(c.make()).kind, c.kind);
    expect_same(before, kept());
  }
}

// The friend state is read before any decryption, so the outcome here depends on the entry alone
// and the sessions and account are never touched.
TEST_F(ReceiveDmTest, SenderMustBeAFriend) {
  struct Case {
    const char* why;
    std::optional<FriendState> state;  // none: no entry
    Kind kind;
  };
  const std::vector<Case> cases = {
      {"no entry", std::nullopt, Kind::kDrop},
      {"their request waits for Bob", FriendState::kIncoming, Kind::kDrop},
      // Their acceptance may arrive after their first message.
      {"Bob's request waits for them", FriendState::kOutgoing, Kind::kRetryWithinDay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    bob_->with_session([&](UnlockedSession& s) {
      if (c.state) {
        FriendEntry e;
        e.identity = alice_->identity();
        e.username = "alice";
        e.state = *c.state;
        ASSERT_TRUE(put_friend(*s.identity().store, e));
      } else {
        // Removes the entry SetUp wrote; without this the sender would still be a friend.
        ASSERT_TRUE(s.identity().store->kv_delete(kFriendsNamespace, alice_->identity()));
      }
    });
    // Taken after the friend entry is changed, so the comparison covers only what receiving did.
    const Kept before = kept();
    EXPECT_EQ(receive(body(message("x"))).kind, c.kind);
    expect_same(before, kept());
  }
}

TEST_F(ReceiveDmTest, StoresOnceAndKeepsSessionsAndAccount) {
  // Exactly 300,000 ms ahead is still accepted; FaultyCopiesAreDroppedAndChangeNothing shows that
  // 300,001 has to wait. The two together fix the boundary.
  const RoomOp op = message("hello", kNow + 300'000);
  // Kept in a variable so the identical ciphertext can be delivered again further down.
  const envelope::EnvelopeBody first = body(op);
  ItemOutcome got = receive(first);
  ASSERT_EQ(got.kind, Kind::kHandled);
  ASSERT_EQ(got.events.size(), 1u);
  const auto* ev = std::get_if<event::Message>(&got.events.front());
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->room, room_);
  EXPECT_EQ(ev->message.id, rooms::message_id(op.stamp));
  EXPECT_EQ(ev->message.author, alice_->identity());

  const Kept after = kept();
  EXPECT_EQ(after.messages, 1u);
  EXPECT_TRUE(after.sessions.has_value());
  // Bob's clock stood behind the stamp, so merging moved its wall time up to the stamp's.
  EXPECT_EQ(after.clock.wall_ms, kNow + 300'000);
  bob_->with_session([&](UnlockedSession& s) {
    // The saved device state lost the one-time key the session used.
    auto file = storage::load_device_state<olm::Account>(bob_->engine().file_system(), bob_->engine().config().data_dir,
                                                         s.vault_key(), s.identity().index);
    ASSERT_TRUE(file);
    SecretBuffer a = file->pickle();
    SecretBuffer b = s.identity().device_state.pickle();
    EXPECT_TRUE(a == b);
  });

  // The same operation in a new copy: handled, no events, nothing changed.
  got = receive(body(op));
  EXPECT_EQ(got.kind, Kind::kHandled);
  EXPECT_TRUE(got.events.empty());
  expect_same(after, kept());
  // The same bytes again: the message key is used, so the copy is dropped.
  got = receive(first);
  EXPECT_EQ(got.kind, Kind::kDrop);
  expect_same(after, kept());

  // A reaction on it changes the room.
  RoomOp react;
  // The wall time equals the message's, so counter 1 is what makes this a new operation instead of
  // a replay.
  react.stamp = records::Stamp{kNow + 300'000, 1, alice_->device()};
  react.room = room_;
  react.author = alice_->identity();
  react.kind = records::room_op::React{rooms::message_id(op.stamp), "+1", std::nullopt};
  // This is Alice's third ciphertext, but Bob's stored session has seen only the first, because
  // the replay's advance was thrown away. Olm has to skip one message key to open it.
  got = receive(body(react));
  ASSERT_EQ(got.kind, Kind::kHandled);
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_NE(std::get_if<event::RoomChanged>(&got.events.front()), nullptr);

  // Bob's stored session answers; Alice's session then sends normal messages.
  envelope::OlmMessage reply;
  bob_->with_session([&](UnlockedSession& s) {
    auto list = load_olm_sessions(*s.identity().store, alice_->identity(), alice_->device());
    ASSERT_TRUE(list);
    auto m = olm_encrypt(*list, as_bytes(std::string_view("r")));
    ASSERT_TRUE(m);
    reply = *m;
    // As the send path does: the advanced ratchet is kept.
    ASSERT_TRUE(save_olm_sessions(*s.identity().store, alice_->identity(), alice_->device(), *list));
  });
  alice_->with_session([&](UnlockedSession& s) {
    olm::Account working = s.identity().device_state.clone();
    // Receiving a reply is what moves an Olm session from pre-key to normal messages. The session
    // already exists, so the working account can be discarded.
    ASSERT_TRUE(olm_decrypt(alice_list_, working, reply));
  });
  // Stamped 300,000 ms behind Bob's merged clock: an operation older than the clock is still
  // stored.
  envelope::EnvelopeBody normal = body(message("normal", kNow, 5));
  // body() puts Bob's copy last, so back() is the one he will decrypt.
  ASSERT_EQ(std::get<envelope::payload::DirectOp>(normal.payload).copies.back().message.kind,
            envelope::OlmMessageKind::kNormal);
  got = receive(normal);
  ASSERT_EQ(got.kind, Kind::kHandled);
  // The greeting and this message; the reaction is stored but is not counted as a message.
  EXPECT_EQ(kept().messages, 2u);
}

// With a one-time key the replay would already fail to decrypt, since the key is gone. The
// fallback key lets it decrypt, so only the has_op lookup in take_new_op stands between the replay
// and a changed session list.
TEST_F(ReceiveDmTest, PreKeyReplayAfterItsSessionFellOffChangesNothing) {
  // Sessions from the fallback key, which the account keeps: a pre-key
  // message whose session is gone could make a new inbound session.
  ASSERT_TRUE(claimed_.fallback_key);
  auto open_from_fallback = [&] {
    alice_->with_session([&](UnlockedSession& s) {
      ASSERT_TRUE(create_outbound_olm_session(alice_list_, s.identity().device_state,
                                              claimed_.device_cert.body.olm_identity_key, claimed_.fallback_key->key));
    });
  };
  open_from_fallback();
  const envelope::EnvelopeBody first = body(message("first", kNow, 0));
  ASSERT_EQ(receive(first).kind, Kind::kHandled);
  // Four newer sessions push the first one off Bob's list.
  for (uint32_t i = 1; i <= 4; ++i) {
    open_from_fallback();
    // Counters 1 to 4 keep these stamps apart from the first message's 0, so each is stored and
    // its new session is kept.
    ASSERT_EQ(receive(body(message("newer", kNow, i))).kind, Kind::kHandled);
  }
  const Kept before = kept();
  ASSERT_EQ(before.messages, 5u);
  ItemOutcome got = receive(first);
  // Handled rather than dropped shows that decryption succeeded and the stored operation was
  // recognised afterwards.
  EXPECT_EQ(got.kind, Kind::kHandled);
  EXPECT_TRUE(got.events.empty());
  expect_same(before, kept());
}

TEST_F(ReceiveDmTest, ThroughTheMailboxPass) {
  const RoomOp op = message("via the relay");
  envelope::EnvelopeBody b = body(op);
  // Only the payload is taken from b; sealing makes the envelope that Bob's pass opens.
  const Bytes sealed = alice_->seal(*bob_, std::move(b.payload));
  bob_->inject(sealed);
  auto events = process_inbox(bob_->engine());
  ASSERT_TRUE(events);
  bool seen = false;
  for (const EngineEvent& e : *events) {
    if (const auto* m = std::get_if<event::Message>(&e)) {
      seen = true;
      EXPECT_EQ(m->message.id, rooms::message_id(op.stamp));
    }
  }
  EXPECT_TRUE(seen);
  // A handled item must not stay in the mailbox, or the next pass would receive it again.
  EXPECT_TRUE(bob_->waiting().empty());
  EXPECT_EQ(kept().messages, 1u);
}

TEST_F(ReceiveDmTest, OnePassAnswersWhatAFreshReadOfTheRoomAnswers) {
  // The pass folds the room at its first message and keeps that fold: the
  // reaction arriving after it, on a message that comes later still, must
  // show on that message's event.
  const RoomOp first = message("first", kNow, 0);
  const RoomOp second = message("second", kNow, 2);
  RoomOp react;
  react.stamp = records::Stamp{kNow, 1, alice_->device()};
  react.room = room_;
  react.author = alice_->identity();
  // The target id follows from the stamp alone, so the reaction can name a message that has not
  // been sent yet.
  react.kind = records::room_op::React{rooms::message_id(second.stamp), "+1", std::nullopt};
  // Delivered in stamp order, counters 0, 1, 2, which puts the reaction in front of its target.
  for (const RoomOp* op : std::vector<const RoomOp*>{&first, &react, &second}) {
    envelope::EnvelopeBody b = body(*op);
    bob_->inject(alice_->seal(*bob_, std::move(b.payload)));
  }
  auto events = process_inbox(bob_->engine());
  ASSERT_TRUE(events);
  std::vector<RoomMessage> shown;
  for (const EngineEvent& e : *events) {
    // The reaction gives a RoomChanged event, so only the two texts are collected.
    if (const auto* m = std::get_if<event::Message>(&e)) shown.push_back(m->message);
  }
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].id, rooms::message_id(first.stamp));
  EXPECT_EQ(shown[1].id, rooms::message_id(second.stamp));
  // Fails if the kept fold lost the reaction because its target was not yet there when it was
  // stored.
  EXPECT_EQ(shown[1].reactions, (std::map<std::string, std::set<Key32>>{{"+1", {alice_->identity()}}}));

  // Reads the room from storage without the pass's cache, as the reference for what the events
  // showed.
  auto fresh = load_room_messages(bob_->engine(), room_);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 2u);
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_EQ(shown[i].id, (*fresh)[i].id);
    EXPECT_EQ(shown[i].content.has_value(), (*fresh)[i].content.has_value());
    EXPECT_EQ(shown[i].edited, (*fresh)[i].edited);
    EXPECT_EQ(shown[i].reactions, (*fresh)[i].reactions);
  }
  EXPECT_TRUE(bob_->waiting().empty());
}

}  // namespace
}  // namespace orv::engine
