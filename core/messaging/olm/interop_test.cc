// Our Olm against libolm as an independent peer, in both roles.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "core/crypto/ed25519.h"
#include "core/messaging/olm/account.h"
#include "core/messaging/olm/testing/libolm_peer.h"

namespace orv::olm {
namespace {

using testing::LibolmAccount;
using testing::LibolmSession;

// Endpoint is one side of a conversation, ours or libolm's.
struct Endpoint {
  std::string name;
  // encrypt has no error channel: on failure it records a test failure and returns an empty
  // message. decrypt hands its error back as text, so the caller can report which message failed.
  std::function<EncryptedMessage(ByteView)> encrypt;
  std::function<Result<Bytes, std::string>(const EncryptedMessage&)> decrypt;
};

// Both lambdas hold s by reference, so the session must outlive the Endpoint, and each call
// advances the caller's own session.
Endpoint ours(std::string name, Session& s) {
  return {std::move(name),
          [&s](ByteView pt) {
            auto m = s.encrypt(pt);
            if (!m) {
              ADD_FAILURE() << "encrypt: " << error_name(m.error());
              return EncryptedMessage{};
            }
            return std::move(m).value();
          },
          [&s](const EncryptedMessage& m) -> Result<Bytes, std::string> {
            auto pt = s.decrypt(m.type, m.bytes);
            if (!pt) return Err(std::string(error_name(pt.error())));
            // The plaintext is copied into plain Bytes so that both kinds of endpoint return the
            // same type and EXPECT_EQ can compare it.
            return Bytes(pt->span().begin(), pt->span().end());
          }};
}

// As with ours, s is held by reference and must outlive the Endpoint. libolm's errors are already
// text, so decrypt passes its result straight through.
Endpoint theirs(std::string name, LibolmSession& s) {
  return {std::move(name),
          [&s](ByteView pt) {
            auto m = s.encrypt(pt);
            if (!m) {
              ADD_FAILURE() << "libolm encrypt: " << m.error();
              return EncryptedMessage{};
            }
            return std::move(m).value();
          },
          [&s](const EncryptedMessage& m) { return s.decrypt(m.type, m.bytes); }};
}

Bytes plaintext_for(std::mt19937& rng, const std::string& from, int n) {
  // Lengths around the AES block size, and sometimes empty.
  std::string text = from + " #" + std::to_string(n);
  // resize either cuts the text or pads it with dots. For "our Bob #12", 11 characters long, a
  // drawn length of 16 adds five dots, 3 leaves "our" and 0 leaves nothing. Short texts can
  // therefore be equal for different messages.
  text.resize(std::uniform_int_distribution<size_t>(0, 70)(rng), '.');
  return to_bytes(text);
}

// The plaintext is what the receiver must recover, and number is the sender's own count, which
// shows whether a delivery came out of order.
struct InFlight {
  EncryptedMessage message;
  Bytes plaintext;
  int number = 0;
};

// Link carries one direction. Messages are handed over in blocks of up to
// kWindow, shuffled within the block, so no message overtakes or is
// overtaken by more than kWindow - 1 others: within every skip bound.
struct Link {
  static constexpr size_t kWindow = 8;
  // Messages wait in queue in sending order; block holds the shuffled batch now being delivered. A
  // message is in one or the other, so empty must look at both.
  std::deque<InFlight> queue;
  std::vector<InFlight> block;
  bool empty() const { return queue.empty() && block.empty(); }
  // The link must not be empty: with both containers empty, n would be 0 and block.back() would
  // have no element to return.
  InFlight next(std::mt19937& rng) {
    if (block.empty()) {
      // A new batch is taken once the old one is used up. With 11 messages queued, 8 move into
      // block and the other 3 wait until those 8 are delivered, even if more arrive meanwhile;
      // this is what keeps the reordering bounded.
      const size_t n = std::min(kWindow, queue.size());
      block.assign(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.begin() + n));
      queue.erase(queue.begin(), queue.begin() + n);
      std::shuffle(block.begin(), block.end(), rng);
    }
    InFlight m = std::move(block.back());
    block.pop_back();
    return m;
  }
};

struct Tally {
  // Counts late deliveries in both directions together, while the two counters below cover Alice's
  // messages by the type they really had.
  int out_of_order = 0;
  int alice_pre_key = 0;
  int alice_normal = 0;
};

// converse runs an interleaved conversation: Alice has already sent one
// pre-key message (and Bob has decrypted it), each side then sends until it
// has sent kPerSide messages, with random sends and deliveries mixed. Every
// message must decrypt to its plaintext; Alice's messages must be pre-key
// messages until she first decrypts one of Bob's, normal ones after; Bob's
// are always normal.
constexpr int kPerSide = 1000;

// The caller must already have passed Alice's message 0 to Bob, or Bob could not encrypt here. The
// seed fixes the lengths, the schedule and the shuffles, so a failing run can be repeated with the
// same standard library.
Tally converse(Endpoint& alice, Endpoint& bob, uint32_t seed) {
  std::mt19937 rng(seed);
  Link to_bob, to_alice;
  // Alice's count starts at 1 because message 0 was sent by the caller; the same message is why
  // t.alice_pre_key starts at 1.
  int alice_sent = 1, bob_sent = 0;
  // Bob has read number 0 already, while Alice has read nothing, so -1 lets Bob's number 0 count
  // as in order.
  int last_at_bob = 0, last_at_alice = -1;
  bool alice_has_received = false;
  Tally t;
  t.alice_pre_key = 1;
  // Alice sends on before any answer arrives: still pre-key messages.
  auto alice_sends = [&] {
    Bytes pt = plaintext_for(rng, alice.name, alice_sent);
    EncryptedMessage m = alice.encrypt(pt);
    // The expected type is fixed by what Alice has decrypted at the moment of sending, not by what
    // Bob has sent or what is still on its way to her.
    const MessageType want = alice_has_received ? MessageType::kNormal : MessageType::kPreKey;
    EXPECT_EQ(m.type, want) << "Alice message " << alice_sent;
    (m.type == MessageType::kPreKey ? t.alice_pre_key : t.alice_normal)++;
    to_bob.queue.push_back({std::move(m), std::move(pt), alice_sent++});
  };
  // Nothing is delivered between these three sends, so with the caller's message there are at
  // least four pre-key messages whatever the schedule does.
  for (int i = 0; i < 3; ++i) alice_sends();
  // The loop goes on after both sides reach kPerSide until both links are drained, so each message
  // sent is also decrypted. An action whose condition does not hold just uses up a turn.
  while (alice_sent < kPerSide || bob_sent < kPerSide || !to_bob.empty() || !to_alice.empty()) {
    const int action = std::uniform_int_distribution<int>(0, 3)(rng);
    if (action == 0 && alice_sent < kPerSide) {
      alice_sends();
    } else if (action == 1 && bob_sent < kPerSide) {
      Bytes pt = plaintext_for(rng, bob.name, bob_sent);
      EncryptedMessage m = bob.encrypt(pt);
      EXPECT_EQ(m.type, MessageType::kNormal) << "Bob message " << bob_sent;
      to_alice.queue.push_back({std::move(m), std::move(pt), bob_sent++});
    } else if (action == 2 && !to_bob.empty()) {
      InFlight m = to_bob.next(rng);
      // A delivery is late when a higher number has arrived before it. If 3, 1, 2 arrive in that
      // order, both 1 and 2 count, because last_at_bob stays at 3.
      if (m.number < last_at_bob) ++t.out_of_order;
      last_at_bob = std::max(last_at_bob, m.number);
      auto pt = bob.decrypt(m.message);
      EXPECT_TRUE(pt.has_value()) << bob.name << " decrypting Alice #" << m.number << ": "
                                  << (pt ? "" : pt.error());
      if (pt) {
        EXPECT_EQ(*pt, m.plaintext);
      }
    } else if (action == 3 && !to_alice.empty()) {
      InFlight m = to_alice.next(rng);
      if (m.number < last_at_alice) ++t.out_of_order;
      last_at_alice = std::max(last_at_alice, m.number);
      auto pt = alice.decrypt(m.message);
      EXPECT_TRUE(pt.has_value()) << alice.name << " decrypting Bob #" << m.number << ": " << (pt ? "" : pt.error());
      if (pt) {
        EXPECT_EQ(*pt, m.plaintext);
        // Set after a successful decryption and not on mere arrival, since that is what moves
        // Alice from pre-key to normal messages.
        alice_has_received = true;
      }
    }
    // One failure can upset every later message, so the run stops at the first and leaves its
    // report easy to find.
    if (::testing::Test::HasFailure()) break;
  }
  return t;
}

void expect_exercised(const Tally& t) {
  // The schedule really reordered and really switched message types.
  EXPECT_GT(t.out_of_order, 200);
  // One message from the caller plus the three sent at the start of converse.
  EXPECT_GE(t.alice_pre_key, 4);
  // A full run has Alice send 1000 messages in all, so this also keeps the pre-key ones below 100:
  // the switch has to come early.
  EXPECT_GT(t.alice_normal, 900);
}

TEST(OlmInteropTest, LibolmOpensSessionToUs) {
  auto bob_account = Account::create().value();
  ASSERT_TRUE(bob_account.generate_one_time_keys(3));
  const auto keys = bob_account.unpublished_one_time_keys();
  bob_account.mark_keys_as_published();

  auto alice_account = LibolmAccount::create();
  // Uses the middle one of three keys, so Bob has to find the key by its value and cannot pass by
  // taking the first.
  auto alice_session = alice_account.outbound(bob_account.curve25519_key(), keys[1].key).value();
  const Bytes first = to_bytes("hello from libolm");
  auto m = alice_session.encrypt(first).value();
  ASSERT_EQ(m.type, MessageType::kPreKey);

  // Parsing libolm's bytes and comparing the keys checks that both libraries put the identity and
  // one-time keys in the same fields.
  auto pre_key = PreKeyMessage::parse(m.bytes).value();
  EXPECT_EQ(pre_key.identity_key(), alice_account.curve25519_key());
  EXPECT_EQ(pre_key.one_time_key(), keys[1].key);
  auto inbound = bob_account.create_inbound_session(pre_key);
  ASSERT_TRUE(inbound) << error_name(inbound.error());
  EXPECT_TRUE(constant_time_equal(inbound->plaintext.span(), first));
  // The id is compared three ways: our session's, libolm's, and the one computed from the pre-key
  // message alone.
  EXPECT_EQ(inbound->session.id(), alice_session.id());
  EXPECT_EQ(inbound->session.id(), pre_key.session_id());
  EXPECT_EQ(bob_account.one_time_key_count(), 2u) << "the used one-time key is spent";

  Endpoint alice = theirs("libolm Alice", alice_session);
  Endpoint bob = ours("our Bob", inbound->session);
  const Tally t = converse(alice, bob, 1);
  expect_exercised(t);
  EXPECT_TRUE(alice_session.has_received_message());
}

TEST(OlmInteropTest, WeOpenSessionToLibolm) {
  auto bob_account = LibolmAccount::create();
  const auto bob_keys = bob_account.generate_one_time_keys(2);
  auto alice_account = Account::create().value();
  auto alice_session = alice_account.create_outbound_session(bob_account.curve25519_key(), bob_keys[0]).value();
  const Bytes first = to_bytes("hello from us");
  auto m = alice_session.encrypt(first).value();
  ASSERT_EQ(m.type, MessageType::kPreKey);

  auto inbound = bob_account.inbound(m.bytes);
  ASSERT_TRUE(inbound) << inbound.error();
  EXPECT_EQ(inbound->second, first);
  // This is a reference into inbound, as is the one bob captures below, so inbound must stay alive
  // through converse.
  LibolmSession& bob_session = inbound->first;
  EXPECT_EQ(bob_session.id(), alice_session.id());

  Endpoint alice = ours("our Alice", alice_session);
  Endpoint bob = theirs("libolm Bob", bob_session);
  const Tally t = converse(alice, bob, 2);
  expect_exercised(t);
  // Bob's replies were read during converse, so our session must have left the pre-key state for
  // good.
  EXPECT_TRUE(alice_session.has_received_message());
  EXPECT_EQ(alice_session.next_message_type(), MessageType::kNormal);
}

TEST(OlmInteropTest, PreKeyMessagesBeforeTheReplyJoinTheSameSession) {
  // Alice sends several pre-key messages before Bob answers, each way round;
  // the later ones match the session the first one made.
  auto bob_account = LibolmAccount::create();
  const auto bob_keys = bob_account.generate_one_time_keys(1);
  auto alice_account = Account::create().value();
  auto alice = alice_account.create_outbound_session(bob_account.curve25519_key(), bob_keys[0]).value();
  auto m1 = alice.encrypt(to_bytes("one")).value();
  auto m2 = alice.encrypt(to_bytes("two")).value();
  // Bob opens the session from the second message, so the first arrives late and needs a message
  // key that the session skipped over.
  auto inbound = bob_account.inbound(m2.bytes);
  ASSERT_TRUE(inbound) << inbound.error();
  EXPECT_TRUE(inbound->first.matches_inbound(m1.bytes));
  auto pt = inbound->first.decrypt(m1.type, m1.bytes);
  ASSERT_TRUE(pt) << pt.error();
  EXPECT_EQ(*pt, to_bytes("one"));

  auto our_bob = Account::create().value();
  ASSERT_TRUE(our_bob.generate_one_time_keys(1));
  const auto key = our_bob.unpublished_one_time_keys()[0].key;
  auto libolm_alice = LibolmAccount::create();
  auto their_alice = libolm_alice.outbound(our_bob.curve25519_key(), key).value();
  auto n1 = their_alice.encrypt(to_bytes("one")).value();
  auto n2 = their_alice.encrypt(to_bytes("two")).value();
  // The same late delivery with the roles swapped: our account opens from libolm's second message
  // and must keep the key for the first.
  auto ours_in = our_bob.create_inbound_session(PreKeyMessage::parse(n2.bytes).value());
  ASSERT_TRUE(ours_in) << error_name(ours_in.error());
  auto p1 = PreKeyMessage::parse(n1.bytes).value();
  EXPECT_TRUE(ours_in->session.matches_inbound(p1));
  // The one-time key is spent, so only the session can read the first one.
  EXPECT_EQ(our_bob.create_inbound_session(p1).error(), Error::kUnknownOneTimeKey);
  auto q1 = ours_in->session.decrypt(p1);
  ASSERT_TRUE(q1) << error_name(q1.error());
  EXPECT_TRUE(constant_time_equal(q1->span(), to_bytes("one")));
}

TEST(OlmInteropTest, FallbackKeysOpenSessionsBothWays) {
  auto our = Account::create().value();
  ASSERT_TRUE(our.generate_fallback_key());
  const OneTimeKey fallback = our.unpublished_fallback_key().value();
  our.mark_keys_as_published();
  auto libolm = LibolmAccount::create();

  // libolm to our fallback key, twice: the fallback key is not spent.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Each round starts a new libolm session to the same fallback key, so the second round
    // succeeds only if the first left that key in place.
    auto s = libolm.outbound(our.curve25519_key(), fallback.key).value();
    auto m = s.encrypt(to_bytes("via fallback")).value();
    auto in = our.create_inbound_session(PreKeyMessage::parse(m.bytes).value());
    ASSERT_TRUE(in) << error_name(in.error());
    // Bob's reply shows that the new session also works in the other direction, beyond opening the
    // first message.
    auto reply = in->session.encrypt(to_bytes("back")).value();
    auto pt = s.decrypt(reply.type, reply.bytes);
    ASSERT_TRUE(pt) << pt.error();
    EXPECT_EQ(*pt, to_bytes("back"));
  }

  // Ours to libolm's fallback key.
  const auto their_fallback = libolm.generate_fallback_key();
  auto s = our.create_outbound_session(libolm.curve25519_key(), their_fallback).value();
  auto m = s.encrypt(to_bytes("to your fallback")).value();
  auto in = libolm.inbound(m.bytes);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->second, to_bytes("to your fallback"));
}

TEST(OlmInteropTest, SignaturesVerifyBothWays) {
  const Bytes msg = to_bytes("{\"device_id\":\"X\"}");
  auto our = Account::create().value();
  const auto our_sig = our.sign(msg);
  EXPECT_TRUE(testing::libolm_ed25519_verify(our.ed25519_key(), msg, our_sig));
  auto tampered = our_sig;
  // Flipping a single bit must make verification fail; otherwise the check above could pass with a
  // verifier that accepts anything.
  tampered[5] ^= 1;
  EXPECT_FALSE(testing::libolm_ed25519_verify(our.ed25519_key(), msg, tampered));

  auto libolm = LibolmAccount::create();
  const auto their_sig = libolm.sign(msg);
  EXPECT_TRUE(crypto::ed25519_verify(libolm.ed25519_key(), msg, their_sig));
}

}  // namespace
}  // namespace orv::olm
