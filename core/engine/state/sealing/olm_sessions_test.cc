// Olm session lists: their order and cap, decryption by whichever session
// fits, the stored JSON form, and sessions opened from keys claimed on the
// test relay on 127.0.0.1 between two real engines.
#include "core/engine/state/sealing/olm_sessions.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/state/sync/keys.h"
#include "core/engine/testing/mailbox_world.h"
#include "core/storage/state_files.h"

namespace orv::engine {
namespace {

using envelope::OlmMessage;
using envelope::OlmMessageKind;
using testing::MailPeer;

olm::Account new_account(size_t one_time_keys) {
  auto a = olm::Account::create();
  if (!a) std::abort();
  if (one_time_keys > 0 && !a->generate_one_time_keys(one_time_keys)) std::abort();
  return std::move(a).value();
}

std::vector<olm::SessionId> ids(const OlmSessions& list) {
  std::vector<olm::SessionId> out;
  for (const olm::Session& s : list.sessions) out.push_back(s.id());
  return out;
}

std::string text(const SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Pair: Alice's account and list towards Bob's device, Bob's account with
// one-time keys, and Bob's list towards Alice.
struct Pair {
  olm::Account alice = new_account(0);
  olm::Account bob = new_account(8);
  OlmSessions alice_list;
  OlmSessions bob_list;
  // Bob's keys as a claim would hand them out, one each time.
  std::vector<olm::OneTimeKey> keys = bob.unpublished_one_time_keys();
  size_t next_key = 0;

  // open makes a new outbound session Alice -> Bob from Bob's next key.
  void open() {
    ASSERT_LT(next_key, keys.size());
    ASSERT_TRUE(create_outbound_olm_session(alice_list, alice, bob.curve25519_key(), keys[next_key++].key));
  }
};

TEST(OlmSessionsTest, NewSessionsGoInFrontAndTheFifthDropsIndexThree) {
  Pair p;
  std::vector<olm::SessionId> made;
  for (int i = 0; i < 4; ++i) {
    p.open();
    made.push_back(p.alice_list.sessions.front().id());
  }
  EXPECT_EQ(ids(p.alice_list), (std::vector<olm::SessionId>{made[3], made[2], made[1], made[0]}));
  p.open();
  const olm::SessionId fifth = p.alice_list.sessions.front().id();
  EXPECT_EQ(ids(p.alice_list), (std::vector<olm::SessionId>{fifth, made[3], made[2], made[1]}));

  // An inbound fifth does the same on the receiving side.
  OlmSessions bob_list;
  Pair q;
  for (int i = 0; i < 5; ++i) {
    q.open();
    auto m = olm_encrypt(q.alice_list, as_bytes(std::string_view("hi")));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->kind, OlmMessageKind::kPreKey);
    auto got = olm_decrypt(bob_list, q.bob, *m);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->created_session);
  }
  ASSERT_EQ(bob_list.sessions.size(), kMaxOlmSessions);
  EXPECT_EQ(bob_list.sessions.front().id(), q.alice_list.sessions.front().id());
}

TEST(OlmSessionsTest, TheSessionThatDecryptsMovesToFront) {
  // Bob opens four sessions to Alice; Alice answers on the third oldest-but-one.
  olm::Account alice = new_account(8);
  olm::Account bob = new_account(0);
  OlmSessions bob_list, alice_list;
  const auto keys = alice.unpublished_one_time_keys();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(create_outbound_olm_session(bob_list, bob, alice.curve25519_key(), keys[i].key));
    auto m = olm_encrypt(bob_list, as_bytes(std::string_view("open")));
    ASSERT_TRUE(m);
    ASSERT_TRUE(olm_decrypt(alice_list, alice, *m));
  }
  const auto before = ids(bob_list);
  ASSERT_EQ(ids(alice_list), before);

  // Alice's index 2 pairs with Bob's index 2; its reply is a normal message.
  auto reply = alice_list.sessions[2].encrypt(as_bytes(std::string_view("reply")));
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->type, olm::MessageType::kNormal);
  auto got = olm_decrypt(bob_list, bob, OlmMessage{OlmMessageKind::kNormal, reply->bytes});
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->created_session);
  EXPECT_EQ(text(got->plaintext), "reply");
  EXPECT_EQ(ids(bob_list), (std::vector<olm::SessionId>{before[2], before[0], before[1], before[3]}));
  // Having received, that session now sends normal messages.
  auto next = olm_encrypt(bob_list, as_bytes(std::string_view("again")));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, OlmMessageKind::kNormal);

  // The same normal message again: its key was used, no session opens it.
  auto replay = olm_decrypt(bob_list, bob, OlmMessage{OlmMessageKind::kNormal, reply->bytes});
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), OlmCode::kNoSession);
}

TEST(OlmSessionsTest, PreKeyMessages) {
  Pair p;
  p.open();
  auto first = olm_encrypt(p.alice_list, as_bytes(std::string_view("one")));
  auto second = olm_encrypt(p.alice_list, as_bytes(std::string_view("two")));
  ASSERT_TRUE(first && second);
  ASSERT_EQ(second->kind, OlmMessageKind::kPreKey);
  const size_t keys_before = p.bob.one_time_key_count();

  auto a = olm_decrypt(p.bob_list, p.bob, *first);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->created_session);
  EXPECT_EQ(text(a->plaintext), "one");
  EXPECT_EQ(p.bob.one_time_key_count(), keys_before - 1);

  // The second names the session now held: it decrypts there although the
  // one-time key is gone, and makes nothing new.
  auto b = olm_decrypt(p.bob_list, p.bob, *second);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->created_session);
  EXPECT_EQ(text(b->plaintext), "two");
  EXPECT_EQ(p.bob_list.sessions.size(), 1u);

  // Unknown session whose one-time key the account no longer holds.
  OlmSessions empty;
  auto lost = olm_decrypt(empty, p.bob, *first);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), OlmCode::kNoSession);
  EXPECT_TRUE(empty.sessions.empty());
}

TEST(OlmSessionsTest, EmptyListsAndUnparsableMessages) {
  olm::Account account = new_account(1);
  OlmSessions empty;
  auto enc = olm_encrypt(empty, as_bytes(std::string_view("x")));
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error(), OlmCode::kNoSessionToEncrypt);

  // A well-formed normal message no session here can open.
  olm::Account other = new_account(1);
  OlmSessions pair_list;
  ASSERT_TRUE(create_outbound_olm_session(pair_list, other, account.curve25519_key(),
                                          account.unpublished_one_time_keys().front().key));
  auto pre = olm_encrypt(pair_list, as_bytes(std::string_view("x")));
  ASSERT_TRUE(pre);
  OlmSessions inbound;
  ASSERT_TRUE(olm_decrypt(inbound, account, *pre));
  auto normal = inbound.sessions.front().encrypt(as_bytes(std::string_view("y")));
  ASSERT_TRUE(normal);

  struct Case {
    const char* why;
    OlmMessage message;
    OlmCode code;
  };
  const std::vector<Case> cases = {
      {"normal message, empty list", {OlmMessageKind::kNormal, normal->bytes}, OlmCode::kNoSession},
      {"garbage as normal", {OlmMessageKind::kNormal, Bytes{0x03, 0xff}}, OlmCode::kUnparsable},
      {"garbage as pre-key", {OlmMessageKind::kPreKey, Bytes{0x03, 0xff}}, OlmCode::kUnparsable},
      {"normal bytes as pre-key", {OlmMessageKind::kPreKey, normal->bytes}, OlmCode::kUnparsable},
      {"empty", {OlmMessageKind::kNormal, Bytes{}}, OlmCode::kUnparsable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    OlmSessions none;
    auto got = olm_decrypt(none, account, c.message);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
    EXPECT_TRUE(none.sessions.empty());
  }
}

TEST(OlmSessionsTest, StoredFormReadsStrictly) {
  Pair p;
  p.open();
  p.open();
  auto json = pickle_olm_sessions(p.alice_list);
  ASSERT_TRUE(json);
  const std::string good = text(*json);
  ASSERT_EQ(good.front(), '[');
  ASSERT_EQ(good.back(), ']');
  const std::string one = good.substr(1, good.find(',') - 1);  // "pickle" with quotes

  auto reads = [](const std::string& s) { return unpickle_olm_sessions(as_bytes(std::string_view(s))); };
  {
    auto back = reads(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(ids(*back), ids(p.alice_list));
    auto again = pickle_olm_sessions(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(text(*again), good);
  }
  struct Case {
    const char* why;
    std::string value;
    size_t sessions;  // SIZE_MAX: Storage
  };
  const size_t bad = SIZE_MAX;
  const std::vector<Case> cases = {
      {"trailing white space", good + " \n\t\r", 2},
      {"white space between tokens", " [ " + one + " , " + one + " ] ", 2},
      {"empty array", "[]", 0},
      {"empty array with spaces", " [ ]\n", 0},
      {"trailing x", good + "x", bad},
      {"trailing x after space", good + " x", bad},
      {"second array", good + "[]", bad},
      {"no array", one, bad},
      {"missing comma", "[" + one + one + "]", bad},
      {"trailing comma", "[" + one + ",]", bad},
      {"unclosed", "[" + one, bad},
      {"escape in string", "[\"ab\\u0041\"]", bad},
      {"not a pickle", "[\"AAAA\"]", bad},
      {"empty string", "[\"\"]", bad},
      {"number", "[1]", bad},
      {"five sessions", "[" + one + "," + one + "," + one + "," + one + "," + one + "]", bad},
      {"empty value", "", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = reads(c.value);
    if (c.sessions == bad) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), EngineError::storage());
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->sessions.size(), c.sessions);
    }
  }
}

// Two real installations on the test relay: Bob publishes keys, Alice
// claims one, opens a session, stores it; Bob opens the pre-key message
// with his held account, stores his session and the account that lost the
// key; both lists survive a reload and carry the conversation on.
class OlmSessionsRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = std::make_shared<TestClock>();
    clock_->set(1'800'000'000'000);
    test_relay::Options options;
    options.clock = clock_.get();
    auto started = test_relay::TestRelay::start(std::move(options));
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(started).value();
    alice_ = std::make_unique<MailPeer>(*server_, clock_, "alice");
    bob_ = std::make_unique<MailPeer>(*server_, clock_, "bob");
    bob_->with_session([&](UnlockedSession& s) {
      auto published = publish_key_packages(bob_->engine(), s, KeyPlan{3, 0, false}, {});
      ASSERT_TRUE(published);
    });
  }

  std::vector<relay::ClaimedDevice> claim() {
    return alice_->with_session([&](UnlockedSession& s) {
      auto got = claim_device_keys(alice_->engine(), s, bob_->identity(), {});
      EXPECT_TRUE(got);
      return got ? std::move(got).value() : std::vector<relay::ClaimedDevice>{};
    });
  }

  std::shared_ptr<TestClock> clock_;
  std::unique_ptr<test_relay::TestRelay> server_;
  std::unique_ptr<MailPeer> alice_;
  std::unique_ptr<MailPeer> bob_;
};

TEST_F(OlmSessionsRelayTest, ClaimedKeyOpensASessionBothSidesKeep) {
  const auto claimed = claim();
  ASSERT_EQ(claimed.size(), 1u);
  const relay::ClaimedDevice& dev = claimed.front();
  EXPECT_EQ(dev.device_cert.body.device_id, bob_->device());
  ASSERT_TRUE(dev.one_time_key.has_value());

  // Alice: open, encrypt, save.
  OlmMessage first;
  alice_->with_session([&](UnlockedSession& s) {
    auto& store = *s.identity().store;
    auto list = load_olm_sessions(store, bob_->identity(), bob_->device());
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->sessions.empty());
    ASSERT_TRUE(create_outbound_olm_session(*list, s.identity().device_state, dev.device_cert.body.olm_identity_key,
                                            dev.one_time_key->key));
    auto m = olm_encrypt(*list, as_bytes(std::string_view("hello bob")));
    ASSERT_TRUE(m);
    first = *m;
    ASSERT_TRUE(save_olm_sessions(store, bob_->identity(), bob_->device(), *list));
  });
  ASSERT_EQ(first.kind, OlmMessageKind::kPreKey);

  // Bob: decrypt on a working copy of the account, save both, swap in.
  bob_->with_session([&](UnlockedSession& s) {
    auto& store = *s.identity().store;
    auto list = load_olm_sessions(store, alice_->identity(), alice_->device());
    ASSERT_TRUE(list);
    olm::Account working = s.identity().device_state.clone();
    auto got = olm_decrypt(*list, working, first);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->created_session);
    EXPECT_EQ(text(got->plaintext), "hello bob");
    ASSERT_TRUE(save_olm_sessions(store, alice_->identity(), alice_->device(), *list));
    ASSERT_TRUE(save_device_account(bob_->engine(), s, working));
    s.identity().device_state = std::move(working);

    // The saved device state no longer holds the used one-time key: the
    // same pre-key message makes no new session from it.
    auto reloaded = storage::load_device_state<olm::Account>(bob_->engine().file_system(),
                                                             bob_->engine().config().data_dir, s.vault_key(),
                                                             s.identity().index);
    ASSERT_TRUE(reloaded);
    OlmSessions none;
    auto again = olm_decrypt(none, *reloaded, first);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), OlmCode::kNoSession);
  });

  // Bob replies from the reloaded list: a normal message.
  OlmMessage reply;
  bob_->with_session([&](UnlockedSession& s) {
    auto list = load_olm_sessions(*s.identity().store, alice_->identity(), alice_->device());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->sessions.size(), 1u);
    auto m = olm_encrypt(*list, as_bytes(std::string_view("hi alice")));
    ASSERT_TRUE(m);
    reply = *m;
    ASSERT_TRUE(save_olm_sessions(*s.identity().store, alice_->identity(), alice_->device(), *list));
  });
  ASSERT_EQ(reply.kind, OlmMessageKind::kNormal);

  alice_->with_session([&](UnlockedSession& s) {
    auto& store = *s.identity().store;
    auto list = load_olm_sessions(store, bob_->identity(), bob_->device());
    ASSERT_TRUE(list);
    olm::Account working = s.identity().device_state.clone();
    auto got = olm_decrypt(*list, working, reply);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->created_session);
    EXPECT_EQ(text(got->plaintext), "hi alice");
    auto next = olm_encrypt(*list, as_bytes(std::string_view("ok")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind, OlmMessageKind::kNormal);
  });

  // Each claim hands out another one-time key.
  const auto second = claim();
  ASSERT_EQ(second.size(), 1u);
  ASSERT_TRUE(second.front().one_time_key.has_value());
  EXPECT_NE(second.front().one_time_key->key, dev.one_time_key->key);
}

// A stored value with a character after the array is damaged: counted, and
// read as no session (the next send makes a new one), never failing the
// read.
TEST_F(OlmSessionsRelayTest, StoredValueWithTrailingCharacterIsDamage) {
  alice_->with_session([&](UnlockedSession& s) {
    auto& store = *s.identity().store;
    const auto key = olm_sessions_key(bob_->identity(), bob_->device());
    ASSERT_TRUE(store.kv_put(kOlmSessionsNamespace, key, as_bytes(std::string_view("[] \n"))));
    auto ok = load_olm_sessions(store, bob_->identity(), bob_->device());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->sessions.empty());
    ASSERT_TRUE(store.kv_put(kOlmSessionsNamespace, key, as_bytes(std::string_view("[]x"))));
    const uint64_t damage_before = store.damage_met();
    auto bad = load_olm_sessions(store, bob_->identity(), bob_->device());
    ASSERT_TRUE(bad) << bad.error().display();
    EXPECT_TRUE(bad->sessions.empty());
    EXPECT_EQ(store.damage_met(), damage_before + 1);
    // Another peer device's entry is absent: an empty list.
    Id16 other = bob_->device();
    other[0] ^= 1;
    auto absent = load_olm_sessions(store, bob_->identity(), other);
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->sessions.empty());
  });
}

}  // namespace
}  // namespace orv::engine
