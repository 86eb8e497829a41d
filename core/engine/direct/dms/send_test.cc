// The room send path between real installations on the test relay on
// 127.0.0.1: Alice (one device) and Bob (devices B1 and B2 of one
// identity) are friends with real mailbox tokens; Alice posts through
// post_op, Bob's devices read their mailbox with the real mailbox pass.
//
// Both of Bob's devices read the mailbox of Bob's identity; the relay keeps
// an item until each of them has acknowledged it.
#include "core/engine/conversations/posting/post.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/direct/befriending/kept_friend_steps.h"
#include "core/engine/state/sealing/device_lists.h"
#include "core/engine/state/sealing/olm_sessions.h"
#include "core/engine/direct/dms/send.h"
#include "core/engine/direct/profile/profile_card_cache.h"
#include "core/engine/direct/profile/profile_ops.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/mailbox_world.h"
#include "core/records/names.h"
#include "core/records/signing.h"
#include "core/messaging/olm/message.h"
#include "core/relay/records_error.h"
#include "core/relay/records_keys.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::EngineErrorKind;
using records::RoomOp;
using rooms::testing::text_body;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::MailPeer;

constexpr uint64_t kNow = 1'800'000'000'000;

Key32 random_key() {
  auto r = crypto::random_secret<32>();
  if (!r) std::abort();
  Key32 k{};
  std::copy(r->span().begin(), r->span().end(), k.begin());
  return k;
}

std::string text_of(const RoomMessage& m) { return m.content ? m.content->text : "<deleted>"; }

// render shows a room's list as one line per message: author's first byte,
// text, flags.
std::string render(const std::vector<RoomMessage>& list) {
  std::string out;
  for (const RoomMessage& m : list) {
    out += std::to_string(m.author[0]) + ":" + text_of(m);
    if (m.edited) out += " (edited)";
    if (m.pinned) out += " (pinned)";
    for (const auto& [emoji, who] : m.reactions) out += " [" + emoji + " " + std::to_string(who.size()) + "]";
    out += "\n";
  }
  return out;
}

class SendDmTest : public ::testing::Test {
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
    b1_ = std::make_unique<MailPeer>(*server_, clock_, "bob");
    b2_ = std::make_unique<MailPeer>(*server_, clock_, "bob", *b1_);
    ASSERT_EQ(b1_->identity(), b2_->identity());
    b1_->publish_devices({b2_->device()}, {});
    for (MailPeer* p : {alice_.get(), b1_.get(), b2_.get()}) publish_keys(*p, 3);
    befriend();
    room_ = rooms::dm_room_id(alice_->identity(), b1_->identity());
  }

  static void publish_keys(MailPeer& p, uint32_t one_time_keys) {
    p.with_session([&](UnlockedSession& s) {
      ASSERT_TRUE(publish_key_packages(p.engine(), s, KeyPlan{one_time_keys, 0, false}, {}));
    });
  }

  // befriend makes Alice and Bob friends in both directions with mailbox
  // tokens the relay accepts, as an accepted request leaves them.
  void befriend() {
    put_entry(*alice_, *b1_, "bob", to_bob_, to_alice_);
    put_entry(*b1_, *alice_, "alice", to_alice_, to_bob_);
    put_entry(*b2_, *alice_, "alice", to_alice_, to_bob_);
    // Bob's devices hold the same list: neither sends the other its whole
    // list.
    const OwnFriendsWhole agreed{{b1_->device(), b2_->device()}};
    for (MailPeer* p : {b1_.get(), b2_.get()}) {
      p->with_session([&](UnlockedSession& s) {
        ASSERT_TRUE(s.identity().store->kv_put(kOwnFriendsWholeNs, as_bytes(kOwnFriendsWholeKey),
                                               agreed.to_versioned()));
      });
    }
    for (MailPeer* p : {alice_.get(), b1_.get()}) {
      p->with_session([&](UnlockedSession& s) { ASSERT_TRUE(publish_mailbox_tokens(p->engine(), s)); });
    }
  }
  static void put_entry(MailPeer& in, const MailPeer& other, std::string username, const Key32& send,
                        const Key32& receive_secret, FriendState state = FriendState::kFriends) {
    in.with_session([&](UnlockedSession& s) {
      FriendEntry e;
      e.identity = other.identity();
      e.x25519_key = other.x25519();
      e.username = std::move(username);
      e.state = state;
      e.send_token = send;
      e.receive_token = records::derive_bearer_token(receive_secret);
      ASSERT_TRUE(put_friend(*s.identity().store, e));
    });
  }

  EngineResult<RoomOp> say(std::string_view text, std::optional<Id16> reply_to = std::nullopt) {
    return post_op(alice_->engine(), room_, records::room_op::Message{text_body(text), reply_to, {}});
  }

  // pass runs the real mailbox pass on p and keeps its message events as
  // "author-byte:text" lines.
  std::vector<std::string> pass(MailPeer& p) {
    auto events = process_inbox(p.engine());
    EXPECT_TRUE(events) << (events ? "" : events.error().display());
    std::vector<std::string> out;
    if (!events) return out;
    for (const EngineEvent& e : *events) {
      if (const auto* m = std::get_if<event::Message>(&e)) {
        out.push_back(std::to_string(m->message.author[0]) + ":" + text_of(m->message));
      } else if (const auto* r = std::get_if<event::RoomChanged>(&e)) {
        out.push_back(r->room == room_ ? "roomChanged" : "roomChanged elsewhere");
      } else if (const auto* c = std::get_if<event::Call>(&e)) {
        out.push_back("call " + std::to_string(c->event.value.index()));
      }
    }
    return out;
  }
  // both_pass runs B1's pass, then B2's: each device reads the items for
  // itself.
  void both_pass(const std::vector<std::string>& expected) {
    EXPECT_EQ(pass(*b1_), expected) << "B1";
    EXPECT_EQ(pass(*b2_), expected) << "B2";
  }

  std::string room_list(MailPeer& p) {
    auto list = load_room_messages(p.engine(), room_);
    EXPECT_TRUE(list);
    return list ? render(*list) : "<error>";
  }

  // last_delivery opens the last sealed envelope delivered to Bob's mailbox.
  std::optional<envelope::payload::DirectOp> last_delivery() {
    std::optional<Bytes> sealed;
    for (const test_relay::RecordedRequest& r : server_->recorded_requests()) {
      if (r.route == RouteId::kPostMailboxDelivery) sealed = r.body;
    }
    if (!sealed) return std::nullopt;
    return b1_->with_session([&](UnlockedSession& s) -> std::optional<envelope::payload::DirectOp> {
      auto body = envelope::open_envelope(s.identity().keys.identity_key(), s.identity().keys.x25519_secret(),
                                          clock_->now_unix_ms(), *sealed);
      if (!body) return std::nullopt;
      const auto* direct = std::get_if<envelope::payload::DirectOp>(&body->payload);
      if (direct == nullptr) return std::nullopt;
      return *direct;
    });
  }

  // sent_as is how Alice's post stands once it answered: "refused: <error>"
  // when it answered an error (nothing kept), else by its kept row: "sent"
  // when the relay took it, "sending" while it is open, "failed: <error>"
  // when it was refused for good.
  std::string sent_as(const EngineResult<RoomOp>& posted) {
    if (!posted) return "refused: " + posted.error().display();
    return alice_->with_session([&](UnlockedSession& s) -> std::string {
      auto kept = find_kept_message(*s.identity().store, room_, rooms::message_id(posted->stamp));
      if (!kept) return "<error>";
      if (!*kept) return "sent";
      if (!(*kept)->row.failed) return "sending";
      const std::optional<records::EngineError> error = pending_post_error((*kept)->row);
      return "failed: " + (error ? error->display() : std::string("?"));
    });
  }

  records::HlcState alice_clock() {
    return alice_->with_session([&](UnlockedSession& s) {
      auto c = load_hlc(s);
      EXPECT_TRUE(c);
      return c ? *c : records::HlcState{};
    });
  }

  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<test_relay::TestRelay> server_;
  std::unique_ptr<MailPeer> alice_;
  std::unique_ptr<MailPeer> b1_;
  std::unique_ptr<MailPeer> b2_;
  Id16 room_{};
  const Key32 to_bob_ = random_key();
  const Key32 to_alice_ = random_key();
};

std::string alice_line(const MailPeer& alice, std::string_view text) {
  return std::to_string(alice.identity()[0]) + ":" + std::string(text);
}

TEST_F(SendDmTest, BothDevicesOfTheFriendGetEveryMessage) {
  const uint64_t claims = server_->requests(RouteId::kClaimKeyPackages);
  auto first = say("hello");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->author, alice_->identity());
  EXPECT_EQ(first->room, room_);
  EXPECT_EQ(first->stamp.device, alice_->device());
  EXPECT_EQ(server_->requests(RouteId::kClaimKeyPackages), claims + 1);

  auto copies = last_delivery();
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->copies.size(), 2u);
  // Ascending device id, whatever the list's order.
  std::vector<Id16> expected{b1_->device(), b2_->device()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(copies->copies[0].device, expected[0]);
  EXPECT_EQ(copies->copies[1].device, expected[1]);

  both_pass({alice_line(*alice_, "hello")});

  // Every device has a session now: no claim for the second post.
  auto second = say("again", rooms::message_id(first->stamp));
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(server_->requests(RouteId::kClaimKeyPackages), claims + 1);
  EXPECT_LT(std::tie(first->stamp.wall_ms, first->stamp.counter),
            std::tie(second->stamp.wall_ms, second->stamp.counter));
  both_pass({alice_line(*alice_, "again")});

  const std::string want = alice_line(*alice_, "hello") + "\n" + alice_line(*alice_, "again") + "\n";
  EXPECT_EQ(room_list(*alice_), want);
  EXPECT_EQ(room_list(*b1_), want);
  EXPECT_EQ(room_list(*b2_), want);

  // Both devices acknowledged everything: the mailbox is empty and another
  // pass changes nothing.
  EXPECT_EQ(server_->mailbox_sequences(b1_->identity()), std::vector<uint64_t>{});
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{});
  EXPECT_EQ(room_list(*b1_), want);
}

TEST_F(SendDmTest, EveryKindTravelsAndIsFolded) {
  auto m = say("one");
  ASSERT_TRUE(m);
  const Id16 id = rooms::message_id(m->stamp);
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Edit{id, text_body("one!"), {}}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::React{id, "+1", std::nullopt}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Pin{id}));
  auto two = say("two");
  ASSERT_TRUE(two);
  const Id16 two_id = rooms::message_id(two->stamp);
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::React{two_id, "x", std::nullopt}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Unreact{two_id, "x"}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Pin{two_id}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Unpin{two_id}));
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Delete{two_id}));
  // A deleted message is still found: deleting it again passes the check.
  ASSERT_TRUE(post_op(alice_->engine(), room_, records::room_op::Delete{two_id}));

  EXPECT_EQ(pass(*b1_).size(), 11u);
  const std::string a = std::to_string(alice_->identity()[0]);
  const std::string want = a + ":one! (edited) (pinned) [+1 1]\n" + a + ":<deleted>\n";
  EXPECT_EQ(room_list(*alice_), want);
  EXPECT_EQ(room_list(*b1_), want);
}

TEST_F(SendDmTest, RoomKindAndTargetChecks) {
  auto friend_room_post = [&](records::RoomOpKind kind) { return post_op(alice_->engine(), room_, std::move(kind)); };
  auto m = say("mine");
  ASSERT_TRUE(m);
  const Id16 mine = rooms::message_id(m->stamp);
  // Bob writes back, so that Alice holds a message of another author.
  auto theirs_op = post_op(b1_->engine(), room_, records::room_op::Message{text_body("theirs"), std::nullopt, {}});
  ASSERT_TRUE(theirs_op) << theirs_op.error().display();
  EXPECT_EQ(pass(*alice_).size(), 1u);
  const Id16 theirs = rooms::message_id(theirs_op->stamp);
  Id16 missing = mine;
  missing[0] ^= 1;

  struct Case {
    const char* why;
    records::RoomOpKind kind;
    std::optional<std::string> error;  // none: posts
  };
  std::vector<Case> cases;
  cases.push_back({"reply to a missing message", records::room_op::Message{text_body("r"), missing, {}}, "invalid message"});
  cases.push_back({"reply to another's message", records::room_op::Message{text_body("r"), theirs, {}}, std::nullopt});
  cases.push_back({"edit another's message", records::room_op::Edit{theirs, text_body("x"), {}}, "invalid message"});
  cases.push_back({"delete another's message", records::room_op::Delete{theirs}, "invalid message"});
  cases.push_back({"pin another's message", records::room_op::Pin{theirs}, std::nullopt});
  cases.push_back({"react to a missing message", records::room_op::React{missing, "+1", std::nullopt}, "invalid message"});
  cases.push_back({"edit own message", records::room_op::Edit{mine, text_body("y"), {}}, std::nullopt});
  cases.push_back({"reaction over the size limit", records::room_op::React{mine, std::string(4096, 'x'), std::nullopt},
                   "invalid message"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto posted = friend_room_post(std::move(c.kind));
    if (c.error) {
      ASSERT_FALSE(posted);
      EXPECT_EQ(posted.error().display(), *c.error);
    } else {
      EXPECT_TRUE(posted) << posted.error().display();
    }
  }

  // Rooms that are no friend's: an unknown id and the room of a pending
  // request. A room with a group record takes the group branch, whose
  // record must decode.
  const MailPeer carol(*server_, clock_, "carol");
  put_entry(*alice_, carol, "carol", random_key(), random_key(), FriendState::kOutgoing);
  Id16 group = room_;
  group[1] ^= 1;
  alice_->with_session([&](UnlockedSession& s) {
    ASSERT_TRUE(s.identity().store->kv_put(kGroupRecordsNs, group, Bytes{1}));
  });
  for (const Id16& room : {missing, rooms::dm_room_id(alice_->identity(), carol.identity())}) {
    auto posted = post_op(alice_->engine(), room, records::room_op::Message{text_body("x"), std::nullopt, {}});
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error().display(), "invalid room");
  }
  auto posted = post_op(alice_->engine(), group, records::room_op::Message{text_body("x"), std::nullopt, {}});
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().display(), "the data stored on this device is damaged");
}

TEST_F(SendDmTest, RevokedDevicesGetNoCopy) {
  // B2 revoked: only B1 gets a copy.
  b1_->publish_devices({b2_->device()}, {b2_->device()});
  ASSERT_TRUE(say("one"));
  auto copies = last_delivery();
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->copies.size(), 1u);
  EXPECT_EQ(copies->copies[0].device, b1_->device());

  // Every device revoked: nobody to send to. The message is kept, shown
  // failed with the reason, and the stamp is spent.
  b1_->publish_devices({b2_->device()}, {b1_->device(), b2_->device()});
  const records::HlcState before = alice_clock();
  const uint64_t deliveries = server_->requests(RouteId::kPostMailboxDelivery);
  auto posted = say("two");
  EXPECT_EQ(sent_as(posted), "failed: none of the recipient's devices can be sent to yet");
  EXPECT_GT(alice_clock().counter, before.counter);
  EXPECT_EQ(server_->requests(RouteId::kPostMailboxDelivery), deliveries);
  const std::string a = std::to_string(alice_->identity()[0]) + ":";
  EXPECT_EQ(room_list(*alice_), a + "one\n" + a + "two\n");
}

TEST_F(SendDmTest, DeviceListFailures) {
  auto current = alice_->engine().relay().get_device_list({}, b1_->identity());
  ASSERT_TRUE(current && *current);
  const records::SignedDeviceList listed = **current;
  records::DeviceList other_body = listed.body;
  other_body.identity_key = alice_->identity();
  const records::SignedDeviceList names_another = alice_->with_session(
      [&](UnlockedSession& s) { return records::sign_device_list(other_body, s.identity().keys.signing()); });
  records::SignedDeviceList forged = listed;
  forged.signature[3] ^= 1;
  auto reply = [](std::optional<records::SignedDeviceList> l) {
    return FaultMode::raw_body(relay::DeviceListReply{std::move(l)}.to_versioned()).for_times(1);
  };
  // The message is kept before the list is fetched: a list that names
  // nobody fails it for good, one that does not verify (or none at all)
  // leaves it to be sent again.
  struct Case {
    const char* why;
    FaultMode fault;
    std::string stands;
  };
  const Case cases[] = {
      {"no list published", reply(std::nullopt), "failed: none of the recipient's devices can be sent to yet"},
      {"bad signature", reply(forged), "sending"},
      {"list of another identity", reply(names_another), "sending"},
      {"relay unreachable", FaultMode::dropped_connection().for_times(1), "sending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const records::HlcState before = alice_clock();
    server_->set_fault(RouteId::kGetDeviceList, c.fault);
    auto posted = say("x");
    server_->clear_fault(RouteId::kGetDeviceList);
    EXPECT_EQ(sent_as(posted), c.stands);
    const records::HlcState after = alice_clock();
    EXPECT_LT(std::tie(before.wall_ms, before.counter), std::tie(after.wall_ms, after.counter));
  }

  // Rollback: once a newer list was verified, the older one no longer is.
  ASSERT_TRUE(say("with the current list"));
  b1_->publish_devices({b2_->device()}, {});
  ASSERT_TRUE(say("with the newer list"));
  server_->set_fault(RouteId::kGetDeviceList, reply(listed));
  const uint64_t deliveries = server_->requests(RouteId::kPostMailboxDelivery);
  auto rolled_back = say("with the older list");
  EXPECT_EQ(sent_as(rolled_back), "sending") << "refused as untrusted, kept to be sent again";
  EXPECT_EQ(server_->requests(RouteId::kPostMailboxDelivery), deliveries);
  const uint64_t floor = *alice_->with_session(
      [&](UnlockedSession& s) { return device_list_floor(*s.identity().store, b1_->identity()); });
  EXPECT_EQ(floor, listed.body.version + 1);
}

TEST_F(SendDmTest, ClaimedItemsAreCheckedOneByOne) {
  // Real claimable keys for both devices, taken by hand.
  std::vector<relay::ClaimedDevice> real = alice_->with_session([&](UnlockedSession& s) {
    auto claimed = claim_device_keys(alice_->engine(), s, b1_->identity(), {});
    EXPECT_TRUE(claimed);
    return claimed ? *claimed : std::vector<relay::ClaimedDevice>{};
  });
  ASSERT_EQ(real.size(), 2u);
  auto of = [&](const Id16& device) {
    return *std::find_if(real.begin(), real.end(),
                         [&](const relay::ClaimedDevice& d) { return d.device_cert.body.device_id == device; });
  };
  relay::ClaimedDevice b1 = of(b1_->device());
  relay::ClaimedDevice b2 = of(b2_->device());
  ASSERT_TRUE(b1.one_time_key && b1.fallback_key && b2.one_time_key && b2.fallback_key);

  // B2 appears first with a certificate of another signer, then with one
  // of Bob that names Alice, then for a device the list does not hold; all
  // three are passed over. B1 comes with its fallback key only; B2 last,
  // genuine, with both keys.
  relay::ClaimedDevice foreign = b2;
  foreign.device_cert = alice_->with_session(
      [&](UnlockedSession& s) { return records::sign_device_cert(b2.device_cert.body, s.identity().keys.signing()); });
  relay::ClaimedDevice names_alice = b2;
  records::DeviceCert alice_cert = b2.device_cert.body;
  alice_cert.identity_key = alice_->identity();
  names_alice.device_cert =
      b1_->with_session([&](UnlockedSession& s) { return records::sign_device_cert(alice_cert, s.identity().keys.signing()); });
  relay::ClaimedDevice unlisted = b2;
  records::DeviceCert unlisted_cert = b2.device_cert.body;
  unlisted_cert.device_id[0] ^= 0x5a;
  unlisted.device_cert =
      b1_->with_session([&](UnlockedSession& s) { return records::sign_device_cert(unlisted_cert, s.identity().keys.signing()); });
  relay::ClaimedDevice fallback_only = b1;
  fallback_only.one_time_key.reset();
  relay::ClaimedDevices reply;
  reply.devices = {foreign, names_alice, unlisted, fallback_only, b2};
  server_->set_fault(RouteId::kClaimKeyPackages, FaultMode::raw_body(reply.to_versioned()).for_times(1));
  ASSERT_TRUE(say("checked"));

  auto copies = last_delivery();
  ASSERT_TRUE(copies);
  ASSERT_EQ(copies->copies.size(), 2u);
  for (const envelope::DeviceCiphertext& c : copies->copies) {
    auto pre_key = olm::PreKeyMessage::parse(c.message.bytes);
    ASSERT_TRUE(pre_key);
    EXPECT_EQ(pre_key->one_time_key(), c.device == b1_->device() ? b1.fallback_key->key : b2.one_time_key->key);
  }
  both_pass({alice_line(*alice_, "checked")});
}

TEST_F(SendDmTest, ClaimRetriedOnceAfterUnauthorized) {
  const uint64_t claims = server_->requests(RouteId::kClaimKeyPackages);
  auto refusal = FaultMode::with_status(401, relay::encode_refusal(records::RelayErrorCode::kUnauthorized, "token"));
  server_->set_fault(RouteId::kClaimKeyPackages, FaultMode(refusal).for_times(1));
  ASSERT_TRUE(say("after one refusal"));
  EXPECT_EQ(server_->requests(RouteId::kClaimKeyPackages), claims + 2);

  // Refused twice: the post fails with the relay's code (kept, shown
  // failed) and nothing is delivered. Every device has a session by now, so a third device of
  // Bob's makes the claim happen.
  MailPeer b3(*server_, clock_, "bob", *b1_);
  b1_->publish_devices({b2_->device(), b3.device()}, {});
  server_->set_fault(RouteId::kClaimKeyPackages, FaultMode(refusal).for_times(2));
  const uint64_t deliveries = server_->requests(RouteId::kPostMailboxDelivery);
  auto refused = say("after two refusals");
  EXPECT_EQ(sent_as(refused), "failed: " + EngineError::relay(records::RelayErrorCode::kUnauthorized).display());
  EXPECT_EQ(server_->requests(RouteId::kPostMailboxDelivery), deliveries);
}

TEST_F(SendDmTest, DeliveryFailureKeepsTheSessionsUsable) {
  ASSERT_TRUE(say("first"));
  both_pass({alice_line(*alice_, "first")});
  // The relay answers without taking the envelope.
  server_->set_fault(RouteId::kPostMailboxDelivery, FaultMode::with_status(503).for_times(1));
  const records::HlcState before = alice_clock();
  // Alice keeps the message, to be sent again: the answer said nothing
  // of whether the relay took it.
  auto lost = say("lost");
  ASSERT_TRUE(lost) << lost.error().display();
  auto next = say("next");
  ASSERT_TRUE(next) << next.error().display();
  // The lost post spent its stamp.
  EXPECT_EQ(next->stamp.counter, before.counter + 2);
  both_pass({alice_line(*alice_, "next")});
  const std::string a = std::to_string(alice_->identity()[0]);
  EXPECT_EQ(room_list(*b2_), a + ":first\n" + a + ":next\n");
  EXPECT_EQ(room_list(*alice_), a + ":first\n" + a + ":lost\n" + a + ":next\n");
  // Her next pass sends it again, sealed under the sessions the later post
  // left.
  pass(*alice_);
  both_pass({alice_line(*alice_, "lost")});
  EXPECT_EQ(room_list(*b2_), a + ":first\n" + a + ":lost\n" + a + ":next\n");
}

TEST_F(SendDmTest, ADeliveryTheRelayRefusesIsNotASessionProblem) {
  ASSERT_TRUE(say("first"));
  both_pass({alice_line(*alice_, "first")});
  // Bob's devices now publish another token for Alice, one she has not
  // heard of, so the relay refuses the one she holds: that says Bob cannot
  // be reached that way, not that Alice's device must sign in again.
  const Key32 newer = random_key();
  put_entry(*b1_, *alice_, "alice", to_alice_, newer);
  b1_->with_session([&](UnlockedSession& s) { ASSERT_TRUE(publish_mailbox_tokens(b1_->engine(), s)); });
  const uint64_t deliveries = server_->requests(RouteId::kPostMailboxDelivery);
  auto refused = say("refused");
  ASSERT_TRUE(refused) << "kept, and shown failed";
  EXPECT_EQ(server_->requests(RouteId::kPostMailboxDelivery), deliveries + 1) << "the relay was asked";
  auto list = load_room_message_list(alice_->engine(), room_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->deliveries.size(), 1u);
  EXPECT_TRUE(list->deliveries[0].failed);
  ASSERT_EQ(list->deliveries[0].error, std::optional<EngineError>(EngineError::no_device_to_reach()));
  EXPECT_EQ(list->deliveries[0].error->display(), "none of the recipient's devices can be sent to yet");
  // Her session is as good as before: with the token Bob's devices hold,
  // her next message goes; the refused one waits for her.
  put_entry(*alice_, *b1_, "bob", newer, to_alice_);
  auto next = say("next");
  ASSERT_TRUE(next) << next.error().display();
  both_pass({alice_line(*alice_, "next")});
  const std::string a = std::to_string(alice_->identity()[0]);
  EXPECT_EQ(room_list(*alice_), a + ":first\n" + a + ":refused\n" + a + ":next\n");
  EXPECT_EQ(room_list(*b1_), a + ":first\n" + a + ":next\n");
}

TEST_F(SendDmTest, CallSignalIsDeliveredNotStored) {
  const uint64_t deliveries = server_->requests(RouteId::kPostMailboxDelivery);
  auto posted = post_op(alice_->engine(), room_, records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}});
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(server_->requests(RouteId::kPostMailboxDelivery), deliveries + 1);
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{});
  EXPECT_EQ(pass(*b2_), std::vector<std::string>{});
  EXPECT_EQ(room_list(*alice_), "");
  EXPECT_EQ(room_list(*b1_), "");
  EXPECT_EQ(room_list(*b2_), "");
  // Both devices took the signal and acknowledged it.
  EXPECT_EQ(server_->mailbox_sequences(b1_->identity()), std::vector<uint64_t>{});
}

TEST_F(SendDmTest, CallSignalGoesToTheCallsAreaNotTheRoom) {
  auto posted = post_op(alice_->engine(), room_,
                        records::room_op::Call{records::CallSignal{records::call_signal::Voice{true, false, false}}});
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{"call 6"});
  EXPECT_EQ(room_list(*b1_), "");
  auto stored = b1_->with_session([&](UnlockedSession& s) {
    return s.identity().store->has_op(posted->stamp.wall_ms, posted->stamp.counter, posted->stamp.device);
  });
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(*stored) << "a call signal is never stored";
}

TEST_F(SendDmTest, LockedEngineRefusesBeforeAnything) {
  auto guard = alice_->engine().lock_session();
  alice_->engine().drop_unlocked_session(guard);
  guard.release();
  auto posted = say("x");
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error().kind(), EngineErrorKind::kLocked);
}

TEST_F(SendDmTest, DeliverToFriend) {
  // The entry Alice holds for Bob, as an outgoing request would hold it:
  // the state is not read, the key and the token are what count.
  FriendEntry entry = *alice_->with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b1_->identity()); })
                           .value();
  entry.state = FriendState::kOutgoing;
  auto deliver = [&]() {
    return alice_->with_session([&](UnlockedSession& s) {
      return deliver_to_friend(alice_->engine(), s, entry, envelope::payload::FriendRemove{});
    });
  };
  auto sealed_bodies = [&]() {
    std::vector<Bytes> out;
    for (const test_relay::RecordedRequest& r : server_->recorded_requests()) {
      if (r.route == RouteId::kPostMailboxDelivery) out.push_back(r.body);
    }
    return out;
  };

  clock_->set(kNow + 1234);
  ASSERT_TRUE(deliver());
  ASSERT_TRUE(deliver());
  std::vector<Bytes> bodies = sealed_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Fresh ephemeral key and nonce every time.
  EXPECT_NE(bodies[0], bodies[1]);
  auto opened = b1_->with_session([&](UnlockedSession& s) {
    return envelope::open_envelope(s.identity().keys.identity_key(), s.identity().keys.x25519_secret(),
                                   clock_->now_unix_ms(), bodies[1]);
  });
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->sent_ms, kNow + 1234);
  EXPECT_EQ(opened->sender, alice_->identity());
  EXPECT_EQ(opened->sender_device, alice_->device());
  EXPECT_EQ(opened->recipient, b1_->identity());

  struct Case {
    const char* why;
    FaultMode fault;
    std::string error;
  };
  const Case cases[] = {
      {"success with a body", FaultMode::raw_body(Bytes{1}), "the relay could not be reached"},
      {"refusal", FaultMode::with_status(404, relay::encode_refusal(records::RelayErrorCode::kNotFound, "x")),
       "the relay refused the request: " +
           std::string(records::relay_error_code_name(records::RelayErrorCode::kNotFound))},
      {"connection dropped", FaultMode::dropped_connection(), "the relay could not be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server_->set_fault(RouteId::kPostMailboxDelivery, FaultMode(c.fault).for_times(1));
    auto r = deliver();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
}

TEST_F(SendDmTest, MessageBeforeTheAcceptIsKeptUntilItArrives) {
  // Bob asked; Alice accepted and writes at once; Bob's devices have not
  // seen the acceptance yet.
  put_entry(*b1_, *alice_, "alice", to_alice_, to_bob_, FriendState::kOutgoing);
  ASSERT_TRUE(say("early"));
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{});
  EXPECT_EQ(server_->mailbox_sequences(b1_->identity()).size(), 1u);
  EXPECT_EQ(room_list(*b1_), "");

  // The acceptance arrives (the entry becomes a friendship): the waiting
  // message is stored by the next pass.
  put_entry(*b1_, *alice_, "alice", to_alice_, to_bob_, FriendState::kFriends);
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{alice_line(*alice_, "early")});
  EXPECT_EQ(room_list(*b1_), alice_line(*alice_, "early") + "\n");
}

TEST_F(SendDmTest, OlderDeviceListOfTheSenderIsNotTrusted) {
  // Alice has verified a newer list of Bob's than the relay now serves:
  // Bob's message waits instead of being taken on the older list's word.
  alice_->with_session([&](UnlockedSession& s) {
    records::DeviceList newer;
    newer.identity_key = b1_->identity();
    newer.version = 99;
    newer.active = {b1_->device()};
    keep_verified_device_list(*s.identity().store, newer, kNow);
  });
  ASSERT_TRUE(post_op(b1_->engine(), room_, records::room_op::Message{text_body("hi"), std::nullopt, {}}));
  EXPECT_EQ(pass(*alice_), std::vector<std::string>{});
  EXPECT_EQ(server_->mailbox_sequences(alice_->identity()).size(), 1u);
  EXPECT_EQ(room_list(*alice_), "");
}

// The verified list is kept whether the send goes out (with the sessions)
// or ends with nobody to reach (on its own).
TEST_F(SendDmTest, TheVerifiedListIsKeptWhetherOrNotACopyGoesOut) {
  auto floor = [&] {
    return *alice_->with_session(
        [&](UnlockedSession& s) { return device_list_floor(*s.identity().store, b1_->identity()); });
  };
  auto relay_version = [&] {
    auto current = alice_->engine().relay().get_device_list({}, b1_->identity());
    EXPECT_TRUE(current && *current);
    return current && *current ? (**current).body.version : 0;
  };
  b1_->publish_devices({b2_->device()}, {});
  ASSERT_TRUE(say("both"));
  EXPECT_EQ(floor(), relay_version());

  b1_->publish_devices({b2_->device()}, {b1_->device(), b2_->device()});
  auto posted = say("nobody");
  EXPECT_EQ(sent_as(posted), "failed: none of the recipient's devices can be sent to yet");
  EXPECT_EQ(floor(), relay_version());
}

// kept_list_of shows the list p keeps for `identity` as "v<version> at
// <fetch time - kNow>", "none" when nothing is kept.
std::string kept_list_of(MailPeer& p, const Key32& identity) {
  return p.with_session([&](UnlockedSession& s) -> std::string {
    auto read = s.identity().store->kv_get(kDeviceListsNamespace, identity);
    if (!read) return "<error>";
    if (!*read) return "none";
    auto kept = records::CachedDeviceList::from_versioned((*read)->span());
    if (!kept) return "<damaged>";
    return "v" + std::to_string(kept->list.version) + " at " +
           std::to_string(static_cast<int64_t>(kept->fetched_at_ms - kNow));
  });
}

// A send keeps the friend's list it fetched only when that list raises the
// floor or the kept copy's fetch time has aged (or is ahead of the clock):
// a run of posts to a friend whose list stays as kept writes nothing for
// it, which the kept fetch time shows. Every post reaches Bob either way.
TEST_F(SendDmTest, TheFriendsListIsKeptOnlyWhenItRaisesTheFloorOrItsKeptTimeHasAged) {
  const uint64_t slack = kKeptFetchTimeSlackMs;
  const int64_t s = static_cast<int64_t>(slack);
  // Bob has published two lists so far: his own at sign-up, then one with B2.
  const std::string v2 = "v2 at ";
  struct Step {
    const char* why;
    bool publish;           // Bob publishes a newer list first
    int64_t clock_from_now;  // the test clock is set to kNow + this
    std::string kept;       // Alice's kept list of Bob's after the post
  };
  const Step steps[] = {
      {"the first send keeps what it fetched", false, 0, v2 + "0"},
      {"the same list soon after writes nothing", false, s - 1, v2 + "0"},
      {"a list raising the floor is kept at once", true, s - 1, "v3 at " + std::to_string(s - 1)},
      {"the same list again writes nothing", false, 2 * s - 2, "v3 at " + std::to_string(s - 1)},
      {"an aged kept time is dated again", false, 2 * s - 1, "v3 at " + std::to_string(2 * s - 1)},
      {"a kept time ahead of the clock is dated again", false, s, "v3 at " + std::to_string(s)},
  };
  std::vector<std::string> sent;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.why);
    if (step.publish) b1_->publish_devices({b2_->device()}, {});
    clock_->set(kNow + static_cast<uint64_t>(step.clock_from_now));
    ASSERT_TRUE(say(step.why));
    sent.push_back(alice_line(*alice_, step.why));
    EXPECT_EQ(kept_list_of(*alice_, b1_->identity()), step.kept);
  }
  // Bob reads them with his clock past every post's.
  clock_->set(kNow + 2 * slack);
  both_pass(sent);
}

// Alice stops after a send, however far it got, and opens again over her
// files: the kept list is the one that raised the floor when the sessions
// it sealed under were saved (before the delivery left), and is the same
// as before when the send had nothing to keep. Her pass sends what did not
// leave; Bob keeps each post once.
TEST_F(SendDmTest, AStopAfterASendLeavesTheKeptListAsTheSendFoundIt) {
  ASSERT_TRUE(say("first"));
  ASSERT_EQ(kept_list_of(*alice_, b1_->identity()), "v2 at 0");
  struct Case {
    const char* why;
    bool publish;  // Bob publishes a newer list first
    FaultMode fault;
    std::string kept;
  };
  const Case cases[] = {
      {"the reply to a send that raised the floor is lost", true, FaultMode::dropped_connection(), "v3 at 1"},
      {"a send that raised the floor is refused by a failing relay", true, FaultMode::with_status(502),
       "v4 at 2"},
      {"the reply to a send under the kept list is lost", false, FaultMode::dropped_connection(), "v4 at 2"},
      {"a send under the kept list is refused by a failing relay", false, FaultMode::with_status(502),
       "v4 at 2"},
  };
  std::set<std::string> sent{alice_line(*alice_, "first")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    clock_->advance(1);
    if (c.publish) b1_->publish_devices({b2_->device()}, {});
    FaultMode fault = c.fault;
    server_->set_fault(RouteId::kPostMailboxDelivery, fault.for_times(1));
    auto posted = say(c.why);
    server_->clear_fault(RouteId::kPostMailboxDelivery);
    EXPECT_EQ(sent_as(posted), "sending");
    sent.insert(alice_line(*alice_, c.why));
    alice_->restart();
    EXPECT_EQ(kept_list_of(*alice_, b1_->identity()), c.kept);
  }
  clock_->advance(kKeptPostLongestWaitMs);
  pass(*alice_);
  for (MailPeer* b : {b1_.get(), b2_.get()}) {
    pass(*b);
    auto list = load_room_messages(b->engine(), room_);
    ASSERT_TRUE(list);
    std::multiset<std::string> got;
    for (const RoomMessage& m : *list) got.insert(std::to_string(m.author[0]) + ":" + text_of(m));
    EXPECT_EQ(got, std::multiset<std::string>(sent.begin(), sent.end())) << "each once";
  }
}

// A list whose exact bytes passed the signature check is not checked
// again, and nothing else rides on that: the same list with one signature
// bit flipped, or with its body changed under the old signature, is still
// refused after the good one was accepted, and the good one still posts.
TEST_F(SendDmTest, AListVerifiedOnceIsRecognisedOnlyByItsExactBytes) {
  auto current = alice_->engine().relay().get_device_list({}, b1_->identity());
  ASSERT_TRUE(current && *current);
  const records::SignedDeviceList listed = **current;
  ASSERT_TRUE(say("first, checked in full"));
  ASSERT_TRUE(say("second, the same bytes"));

  records::SignedDeviceList flipped = listed;
  flipped.signature[10] ^= 0x20;
  records::SignedDeviceList other_body = listed;
  other_body.body.revoked.push_back(b2_->device());
  records::SignedDeviceList other_signer = listed;
  other_signer.signer = alice_->identity();
  struct Case {
    const char* why;
    records::SignedDeviceList list;
  };
  const Case cases[] = {
      {"one signature bit flipped", flipped},
      {"the body changed under the old signature", other_body},
      {"another signer named", other_signer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const records::HlcState before = alice_clock();
    server_->set_fault(RouteId::kGetDeviceList,
                       FaultMode::raw_body(relay::DeviceListReply{c.list}.to_versioned()).for_times(1));
    auto posted = say("x");
    server_->clear_fault(RouteId::kGetDeviceList);
    EXPECT_EQ(sent_as(posted), "sending") << "refused as untrusted, kept to be sent again";
    // The stamp is spent even though nothing went out.
    const records::HlcState after = alice_clock();
    EXPECT_LT(std::tie(before.wall_ms, before.counter), std::tie(after.wall_ms, after.counter));
  }
  ASSERT_TRUE(say("the good list again"));
}

// A post leaves its stamp in the stored clock: the clock is written in the
// transaction that keeps the post, before anything is asked of the relay.
TEST_F(SendDmTest, TheClockIsSavedWithThePostBeforeTheSend) {
  const records::HlcState before = alice_clock();
  server_->set_fault(RouteId::kPostMailboxDelivery, FaultMode::dropped_connection().for_times(1));
  auto dropped = say("lost on the way");
  server_->clear_fault(RouteId::kPostMailboxDelivery);
  ASSERT_TRUE(dropped) << "kept, to be sent again";
  const records::HlcState after_drop = alice_clock();
  EXPECT_LT(std::tie(before.wall_ms, before.counter), std::tie(after_drop.wall_ms, after_drop.counter));
  auto posted = say("delivered");
  ASSERT_TRUE(posted);
  const records::HlcState after = alice_clock();
  EXPECT_LT(std::tie(after_drop.wall_ms, after_drop.counter),
            std::tie(posted->stamp.wall_ms, posted->stamp.counter));
  EXPECT_EQ(std::tie(after.wall_ms, after.counter), std::tie(posted->stamp.wall_ms, posted->stamp.counter));
}

// A restart, after a crash or a quit, reads the clock back from the store:
// the first post after it stamps past every stamp spent before, whether the
// last post went out, was lost on the way after its sessions were saved
// (the relay kept it, the reply never came), or was cut before anything
// left (kept all the same, to be sent again). The test clock stands still, so a clock that was not saved would
// give an old stamp again, and Bob, who keeps one message per stamp, would
// be missing one.
TEST_F(SendDmTest, APostAfterARestartNeverReusesAStamp) {
  struct Case {
    const char* why;
    std::optional<RouteId> route;  // the request whose reply is dropped, if any
  };
  const Case cases[] = {
      {"went out", std::nullopt},
      {"lost on the way", RouteId::kPostMailboxDelivery},
      {"cut before the delivery", RouteId::kGetDeviceList},
  };
  auto order = [](uint64_t wall_ms, uint32_t counter) { return std::make_tuple(wall_ms, counter); };
  std::set<std::tuple<uint64_t, uint32_t>> stamps;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.route) server_->set_fault(*c.route, FaultMode::dropped_connection().for_times(1));
    auto last = say(c.why);
    if (c.route) server_->clear_fault(*c.route);
    ASSERT_TRUE(last.has_value()) << "kept, whatever became of its send";
    stamps.insert(order(last->stamp.wall_ms, last->stamp.counter));
    const records::HlcState stored = alice_clock();

    alice_->restart();
    auto next = say("after the restart");
    ASSERT_TRUE(next) << next.error().display();
    EXPECT_LT(order(stored.wall_ms, stored.counter), order(next->stamp.wall_ms, next->stamp.counter));
    EXPECT_TRUE(stamps.insert(order(next->stamp.wall_ms, next->stamp.counter)).second);
  }

  pass(*b1_);
  const std::string a = std::to_string(alice_->identity()[0]) + ":";
  const std::string delivered = a + "went out\n" + a + "after the restart\n" + a + "lost on the way\n" + a +
                                "after the restart\n" + a + "after the restart\n";
  const std::string all = a + "went out\n" + a + "after the restart\n" + a + "lost on the way\n" + a +
                          "after the restart\n" + a + "cut before the delivery\n" + a + "after the restart\n";
  EXPECT_EQ(room_list(*b1_), delivered);
  // Alice shows all she sent; her pass, once the wait after an open try is
  // over, sends the lost one and the cut one again, and Bob keeps one copy
  // of each.
  EXPECT_EQ(room_list(*alice_), all);
  clock_->advance(kKeptPostFirstWaitMs);
  pass(*alice_);
  pass(*b1_);
  EXPECT_EQ(room_list(*b1_), all);
}

// DamageCase is one row of Alice's store damaged in the damaged-row table
// below: where it is, what a later read of it finds, and what losing it
// costs Alice beyond the row.
struct DamageCase {
  const char* why;
  std::string_view ns;
  enum class Row : uint8_t {
    kFriend,
    kFriendsDeviceList,
    kKeptPost,
    kRemovedPost,
    kClock,
    kOlmSession,
    kProfileCard,
    kProfileCardMark,
    kKeptFriendStep,
  } row;
  bool card() const { return row == Row::kProfileCard || row == Row::kProfileCardMark; }
  bool rebuilt;          // a later read of the row reads again
  bool friend_kept;      // Alice still holds Bob as a friend
  const char* lost;      // what Bob never gets from Alice, "" for nothing
};

class DamagedRowTest : public SendDmTest, public ::testing::WithParamInterface<DamageCase> {
 protected:
  // sorted_lines puts a room's lines in order: two posts made at once on
  // two sides stand in the order of their stamps, which the test does not
  // choose.
  static std::string sorted_lines(const std::string& list) {
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t at = list.find('\n'); at != std::string::npos; from = at + 1, at = list.find('\n', from)) {
      lines.push_back(list.substr(from, at - from));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  // damage changes one byte in the middle of the row's sealed payload,
  // through a connection of the test's own to Alice's file, and nothing
  // else.
  void damage(std::string_view ns, ByteView key) {
    const storage::Index row =
        alice_->with_session([&](UnlockedSession& s) { return s.identity().store->kv_key_index(ns, key); });
    testing::damage_kv_row(alice_->store_path(), row);
  }

  // row_reads: Alice's store reads the row whole (false while it is
  // damaged; true once something wrote it again).
  bool row_reads(std::string_view ns, ByteView key) {
    return alice_->with_session([&](UnlockedSession& s) { return s.identity().store->kv_get(ns, key).has_value(); });
  }

  // alice_pass runs Alice's pass and says whether it told her, in an event,
  // that her store is damaged.
  bool alice_pass_tells_damage() {
    auto events = process_inbox(alice_->engine());
    EXPECT_TRUE(events) << (events ? "" : events.error().display());
    if (!events) return false;
    bool told = false;
    for (const EngineEvent& e : *events) {
      if (const auto* n = std::get_if<event::AccountNotice>(&e)) told |= n->notice == AccountNotice::kStoreDamaged;
    }
    return told;
  }
  AccountNotice alice_notice() {
    return alice_->with_session([](UnlockedSession& s) { return session_info(s).notice; });
  }
  // bob_as_alice_sees: the username and display name Alice's profile
  // lookup answers for Bob, or its error code.
  std::string bob_as_alice_sees() {
    auto answer = profile_of(alice_->engine(), records::hex32_string(b1_->identity()));
    if (!answer) return "error " + std::string(answer.error().code());
    if (!*answer) return "none";
    return (*answer)->profile.username.str() + " / " + (*answer)->profile.display_name;
  }
  std::string friends_of_alice() {
    auto list = friend_list(alice_->engine());
    if (!list) return "error " + std::string(list.error().code());
    std::string out;
    for (const FriendListItem& f : *list) out += f.username + ";";
    return out;
  }
  EngineResult<RoomOp> bob_says(std::string_view text) {
    return post_op(b1_->engine(), room_, records::room_op::Message{text_body(text), std::nullopt, {}});
  }
  // alice_unsent: each of Alice's messages her room does not show as sent,
  // a line each: "text: sending", or "text: failed <error code>", with
  // "(others may have it)" when a try may have reached the relay.
  std::string alice_unsent() {
    auto list = load_room_message_list(alice_->engine(), room_);
    if (!list) return "error " + std::string(list.error().code());
    std::string out;
    for (const MessageList::Delivery& d : list->deliveries) {
      out += text_of(list->view(d.index)) + ": ";
      const std::string error = d.error ? std::string(d.error->code()) : std::string("?");
      out += d.failed ? "failed " + error : "sending";
      if (d.maybe_delivered) out += " (others may have it)";
      out += "\n";
    }
    return out;
  }
};

// One damaged row of Alice's store, one case per kind of row the issue of a
// whole list or a rebuilt copy turns on, between real installations over
// the test relay. Each case then runs a pass, a send each way and a
// restart. The damage costs only what the row held, and is told as damage
// (an event once, then every session answer) rather than as the disk-space
// error; what the relay can give again is fetched and the row written anew.
TEST_P(DamagedRowTest, CostsOnlyWhatItHolds) {
  const DamageCase& c = GetParam();
  const std::string a = std::to_string(alice_->identity()[0]) + ":";
  const std::string b = std::to_string(b1_->identity()[0]) + ":";
  ASSERT_TRUE(say("before"));
  pass(*b1_);
  Bytes key(b1_->identity().begin(), b1_->identity().end());
  if (c.row == DamageCase::Row::kClock) key = to_bytes(kHlcKey);
  if (c.row == DamageCase::Row::kOlmSession) {
    const auto k = olm_sessions_key(b1_->identity(), b1_->device());
    key.assign(k.begin(), k.end());
  }
  std::string alice_shows = a + "before\n";
  if (c.card()) {
    // Bob publishes his card, and Alice's lookup keeps it as his floor.
    auto published = b1_->with_session([&](UnlockedSession& s) {
      s.identity().account.state.username = *records::Username::parse("bob");
      s.identity().account.state.display_name = "Bob B";
      return publish_profile(b1_->engine(), s, {});
    });
    ASSERT_TRUE(published) << published.error().display();
    ASSERT_EQ(bob_as_alice_sees(), "bob / Bob B");
  }
  if (c.row == DamageCase::Row::kKeptFriendStep) {
    // Alice removes Bob while the relay fails every delivery: the notice
    // is kept for a later pass to send.
    server_->set_fault(RouteId::kPostMailboxDelivery,
                       FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x")));
    auto removed = remove_friend(alice_->engine(), records::hex32_string(b1_->identity()));
    server_->clear_fault(RouteId::kPostMailboxDelivery);
    ASSERT_TRUE(removed) << removed.error().display();
  }
  if (c.row == DamageCase::Row::kKeptPost || c.row == DamageCase::Row::kRemovedPost) {
    // kept: the relay fails the delivery (the post stays to be sent again);
    // removed: the relay refuses it for good and Alice removes it.
    const bool removed = c.row == DamageCase::Row::kRemovedPost;
    server_->set_fault(RouteId::kPostMailboxDelivery,
                       removed ? FaultMode::with_status(404, relay::encode_refusal(records::RelayErrorCode::kNotFound, "x"))
                               : FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x")));
    auto posted = say("held back");
    ASSERT_TRUE(posted) << posted.error().display();
    auto second = removed ? EngineResult<RoomOp>(*posted) : say("kept too");
    server_->clear_fault(RouteId::kPostMailboxDelivery);
    ASSERT_TRUE(second);
    if (removed) {
      ASSERT_TRUE(discard_message(alice_->engine(), room_, rooms::message_id(posted->stamp), {}));
      // Nobody else has it, so it leaves the store, not only the room.
      EXPECT_FALSE(alice_->with_session([&](UnlockedSession& s) {
        return s.identity().store->has_op(posted->stamp.wall_ms, posted->stamp.counter, posted->stamp.device).value();
      }));
    } else {
      alice_shows += a + "held back\n" + a + "kept too\n";
    }
    const storage::OpId id = storage::make_op_id(posted->stamp.wall_ms, posted->stamp.counter, posted->stamp.device);
    key.assign(id.begin(), id.end());
  }
  ASSERT_TRUE(row_reads(c.ns, key));
  EXPECT_EQ(alice_notice(), AccountNotice::kNone);
  damage(c.ns, key);
  EXPECT_FALSE(row_reads(c.ns, key));
  if (c.row == DamageCase::Row::kOlmSession) {
    // Bob writes on the session the row held: Alice's pass meets the
    // damaged row, and this message is what it cost her.
    auto on_lost = bob_says("on the lost session");
    ASSERT_TRUE(on_lost) << on_lost.error().display();
  }

  clock_->advance(kKeptPostFirstWaitMs);
  EXPECT_TRUE(alice_pass_tells_damage()) << "told once, by the pass that met it";
  EXPECT_EQ(alice_notice(), AccountNotice::kStoreDamaged) << "and by every session answer after it";
  EXPECT_EQ(alice_->with_session([](UnlockedSession& s) { return session_info(s).lost; }),
            c.row == DamageCase::Row::kKeptFriendStep ? storage::lost_bit(storage::LostKind::kUnsentStep) : 0u)
      << "only a step not sent is told by kind: the rest is made again, or shown where it was";
  EXPECT_FALSE(alice_pass_tells_damage()) << "the event is raised once";
  EXPECT_EQ(friends_of_alice(), c.friend_kept ? "bob;" : "");
  EXPECT_EQ(room_list(*alice_), alice_shows) << "the room reads, and shows what it held";
  if (c.row == DamageCase::Row::kKeptPost) {
    // Nothing sends the damaged one again, so it never shows as sent: it
    // shows failed, for Alice to send again or remove.
    EXPECT_EQ(alice_unsent(), "held back: failed store_damaged (others may have it)\n");
  }
  if (c.card()) {
    // The pass fetched Bob's card again and kept it in the row's place.
    EXPECT_TRUE(row_reads(c.ns, key));
  }

  // A send each way, then a restart and a send each way again.
  for (const char* when : {"now", "after a restart"}) {
    SCOPED_TRACE(when);
    auto from_alice = say(std::string("from alice, ") + when);
    // Without its session row Alice's send made a new session; Bob takes
    // it up from her pre-key message before he writes back on it.
    if (c.row == DamageCase::Row::kOlmSession) pass(*b1_);
    auto from_bob = bob_says(std::string("from bob, ") + when);
    ASSERT_TRUE(from_bob) << from_bob.error().display();
    if (c.friend_kept) {
      ASSERT_TRUE(from_alice) << from_alice.error().display();
      EXPECT_EQ(sent_as(from_alice), "sent");
      alice_shows += a + "from alice, " + when + "\n";
    } else {
      ASSERT_FALSE(from_alice);
      EXPECT_NE(from_alice.error().kind(), EngineErrorKind::kStorage) << "never the disk-space text";
    }
    alice_shows += b + "from bob, " + when + "\n";
    (void)alice_pass_tells_damage();
    pass(*b1_);
    if (c.friend_kept) {
      EXPECT_EQ(sorted_lines(room_list(*alice_)), sorted_lines(alice_shows));
    }
    EXPECT_EQ(row_reads(c.ns, key), c.rebuilt);
    alice_->restart();
    // The window reads the room as it opens; the pass after tells what the
    // reads met.
    (void)room_list(*alice_);
    EXPECT_EQ(alice_pass_tells_damage(), !c.rebuilt) << "a row left damaged is told again in a new session";
    if (c.card()) {
      // A new session holds no card in memory: the lookup goes through
      // the kept one.
      EXPECT_EQ(bob_as_alice_sees(), "bob / Bob B");
    }
  }
  // Bob has everything Alice sent but what the damaged row held.
  const std::string bob_shows = room_list(*b1_);
  if (c.friend_kept) {
    EXPECT_NE(bob_shows.find(a + "from alice, after a restart"), std::string::npos) << bob_shows;
  }
  if (*c.lost != '\0') {
    EXPECT_EQ(bob_shows.find(a + c.lost), std::string::npos) << bob_shows;
  }
  if (c.row == DamageCase::Row::kKeptPost) {
    EXPECT_NE(bob_shows.find(a + "kept too"), std::string::npos) << "the other kept post went: " << bob_shows;
  }
}

class DamagedKeptPostTest : public DamagedRowTest {};

// Two of Alice's kept posts lose their rows: each shows failed, never as
// sent; the one she sends again goes from its stored operation, the one she
// removes is deleted for everyone (nothing says whether a try reached the
// relay), and neither row is left damaged behind.
TEST_F(DamagedKeptPostTest, ShowsFailedUntilSentAgainOrRemoved) {
  const std::string a = std::to_string(alice_->identity()[0]) + ":";
  ASSERT_TRUE(say("before"));
  pass(*b1_);
  server_->set_fault(RouteId::kPostMailboxDelivery,
                     FaultMode::with_status(500, relay::encode_refusal(records::RelayErrorCode::kInternal, "x")));
  auto again = say("to send again");
  auto removed = say("to remove");
  server_->clear_fault(RouteId::kPostMailboxDelivery);
  ASSERT_TRUE(again);
  ASSERT_TRUE(removed);
  std::vector<Bytes> keys;
  for (const RoomOp* op : {&*again, &*removed}) {
    const storage::OpId id =
        storage::make_op_id(op->stamp.wall_ms, op->stamp.counter, op->stamp.device);
    keys.emplace_back(id.begin(), id.end());
    damage(kPendingPostsNs, keys.back());
  }
  clock_->advance(kKeptPostFirstWaitMs);
  EXPECT_TRUE(alice_pass_tells_damage());
  EXPECT_EQ(alice_unsent(),
            "to send again: failed store_damaged (others may have it)\n"
            "to remove: failed store_damaged (others may have it)\n");
  EXPECT_EQ(pass(*b1_), std::vector<std::string>{}) << "a pass sends neither";

  auto sent = resend_message(alice_->engine(), room_, rooms::message_id(again->stamp));
  ASSERT_TRUE(sent) << sent.error().display();
  auto gone = discard_message(alice_->engine(), room_, rooms::message_id(removed->stamp));
  ASSERT_TRUE(gone) << gone.error().display();
  EXPECT_EQ(alice_unsent(), "");
  EXPECT_EQ(room_list(*alice_), a + "before\n" + a + "to send again\n" + a + "<deleted>\n");
  for (const Bytes& key : keys) EXPECT_TRUE(row_reads(kPendingPostsNs, key)) << "no damaged row is left";

  (void)pass(*b1_);
  const std::string bob_shows = room_list(*b1_);
  EXPECT_NE(bob_shows.find(a + "to send again"), std::string::npos) << bob_shows;
  EXPECT_EQ(bob_shows.find(a + "to remove"), std::string::npos) << bob_shows;
  alice_->restart();
  (void)room_list(*alice_);
  EXPECT_FALSE(alice_pass_tells_damage()) << "nothing damaged is met again";
  EXPECT_EQ(alice_unsent(), "");
}

class DamagedFriendEntryTest : public DamagedRowTest {};

// Alice's lone device loses her entry for Bob to damage, which nobody can
// give back. Asking Bob again is how she mends it: the request is taken
// (never refused as damage or as the disk-space error), its entry is
// written over the damaged row, and nothing damaged is met after a
// restart. Bob, who still holds her as a friend, takes it as a new request
// and accepts it; they are friends again and messages go both ways, also
// after a restart.
TEST_F(DamagedFriendEntryTest, ANewRequestIsWrittenOverIt) {
  auto published = b1_->with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse("bob");
    return publish_profile(b1_->engine(), s, {});
  });
  ASSERT_TRUE(published) << published.error().display();
  // Alice publishes hers too: Bob takes a request only from the identity
  // whose card the relay serves under the name it claims.
  published = alice_->with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse("alice");
    return publish_profile(alice_->engine(), s, {});
  });
  ASSERT_TRUE(published) << published.error().display();
  ASSERT_TRUE(say("before"));
  pass(*b1_);
  damage(kFriendsNamespace, b1_->identity());
  clock_->advance(kKeptPostFirstWaitMs);
  // The window reads the friend list; the pass after tells what it met.
  EXPECT_EQ(friends_of_alice(), "");
  EXPECT_TRUE(alice_pass_tells_damage());

  auto asked = send_friend_request(alice_->engine(), "bob");
  ASSERT_TRUE(asked) << asked.error().display();
  EXPECT_EQ(asked->state, FriendState::kOutgoing);
  EXPECT_TRUE(row_reads(kFriendsNamespace, b1_->identity())) << "the request's entry is written over the damage";
  EXPECT_EQ(friends_of_alice(), "bob;");
  auto kept = alice_->with_session(
      [&](UnlockedSession& s) { return load_friend_step(*s.identity().store, b1_->identity()); });
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value()) << "the relay took the request";
  alice_->restart();
  EXPECT_EQ(friends_of_alice(), "bob;");
  EXPECT_FALSE(alice_pass_tells_damage()) << "nothing damaged is met again";

  // Bob's devices read it as a new request from a friend.
  for (MailPeer* bob : {b1_.get(), b2_.get()}) {
    (void)pass(*bob);
    auto entry = bob->with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, alice_->identity()); });
    ASSERT_TRUE(entry && *entry);
    EXPECT_EQ((*entry)->state, FriendState::kIncoming);
  }
  auto accepted = accept_friend_request(b1_->engine(), records::hex32_string(alice_->identity()));
  ASSERT_TRUE(accepted) << accepted.error().display();
  EXPECT_EQ(accepted->state, FriendState::kFriends);
  (void)alice_pass_tells_damage();
  auto entry = alice_->with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, b1_->identity()); });
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((*entry)->state, FriendState::kFriends);

  const std::string a = std::to_string(alice_->identity()[0]) + ":";
  const std::string b = std::to_string(b1_->identity()[0]) + ":";
  for (const char* when : {"now", "after a restart"}) {
    SCOPED_TRACE(when);
    auto from_alice = say(std::string("from alice, ") + when);
    ASSERT_TRUE(from_alice) << from_alice.error().display();
    EXPECT_EQ(sent_as(from_alice), "sent");
    auto from_bob = bob_says(std::string("from bob, ") + when);
    ASSERT_TRUE(from_bob) << from_bob.error().display();
    (void)alice_pass_tells_damage();
    for (MailPeer* bob : {b1_.get(), b2_.get()}) (void)pass(*bob);
    EXPECT_NE(room_list(*alice_).find(b + "from bob, " + when), std::string::npos) << room_list(*alice_);
    for (MailPeer* bob : {b1_.get(), b2_.get()}) {
      EXPECT_NE(room_list(*bob).find(a + "from alice, " + when), std::string::npos) << room_list(*bob);
    }
    alice_->restart();
    EXPECT_FALSE(alice_pass_tells_damage()) << "nothing damaged is met again";
  }
  EXPECT_EQ(alice_notice(), AccountNotice::kNone);
}

INSTANTIATE_TEST_SUITE_P(
    OneRowOfAlice, DamagedRowTest,
    ::testing::Values(
        // The friend entry is Alice's alone: without it she no longer holds
        // Bob (nobody can give it back to a lone device), and says so.
        DamageCase{"her friend entry for Bob", kFriendsNamespace, DamageCase::Row::kFriend, false, false, ""},
        // The device list is Bob's to give again: it is fetched at the next
        // send and kept in the row's place.
        DamageCase{"her copy of Bob's device list", kDeviceListsNamespace, DamageCase::Row::kFriendsDeviceList, true,
                   true, ""},
        // The kept row is all that says the post was never taken: that post
        // is not sent again, and every other kept post is.
        DamageCase{"one of her kept posts", kPendingPostsNs, DamageCase::Row::kKeptPost, false, true, "held back"},
        // The removal's mark: the post it marked was deleted already, so
        // nothing of it comes back.
        DamageCase{"the mark of a post she removed", kRemovedPostsNs, DamageCase::Row::kRemovedPost, false, true,
                   "held back"},
        // The clock is worked out again from her stored operations, whose
        // stamps are the ones she spent, and saved in the row's place.
        DamageCase{"her clock", kDmMetaNamespace, DamageCase::Row::kClock, true, true, ""},
        // The pairwise session with one of Bob's devices: that device is
        // as one without a session, her next send makes a new one and
        // saves it in the row's place, and Bob takes it up as any new
        // session. What Bob sent on the old one is lost to her.
        DamageCase{"her session with Bob's device", kOlmSessionsNamespace, DamageCase::Row::kOlmSession, true, true,
                   ""},
        // Her kept copy of Bob's card: the pass fetches his card again,
        // checks it and keeps it in the row's place, and his profile and
        // picture read again.
        DamageCase{"her copy of Bob's card", kProfileCardsNamespace, DamageCase::Row::kProfileCard, true, true, ""},
        // The mark kept beside that card: read as a floor kept before
        // marks existed, and written again in its place.
        DamageCase{"the mark of her copy of Bob's card", kProfileCardMarksNamespace,
                   DamageCase::Row::kProfileCardMark, true, true, ""},
        // Her kept notice that she removed Bob: it is never sent again
        // (what it held is lost with the row), so Bob still holds her as a
        // friend and her side drops what he sends; the rest of her store
        // reads as before. The row goes once counted, so a later read
        // finds none and nothing is told again.
        DamageCase{"her kept removal notice to Bob", kKeptFriendStepsNs, DamageCase::Row::kKeptFriendStep, true,
                   false, ""}),
    [](const ::testing::TestParamInfo<DamageCase>& row) {
      switch (row.param.row) {
        case DamageCase::Row::kFriend: return std::string("FriendEntry");
        case DamageCase::Row::kFriendsDeviceList: return std::string("FriendsDeviceList");
        case DamageCase::Row::kKeptPost: return std::string("KeptPost");
        case DamageCase::Row::kRemovedPost: return std::string("RemovedPostMark");
        case DamageCase::Row::kClock: return std::string("Clock");
        case DamageCase::Row::kOlmSession: return std::string("OlmSession");
        case DamageCase::Row::kProfileCard: return std::string("ProfileCard");
        case DamageCase::Row::kProfileCardMark: return std::string("ProfileCardMark");
        case DamageCase::Row::kKeptFriendStep: return std::string("KeptFriendStep");
      }
      return std::string("?");
    });

}  // namespace
}  // namespace orv::engine
