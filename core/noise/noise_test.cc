// Behaviour of the handshake and transport beyond the known answers: junk in
// the mailbox is skipped, failed reads change nothing, calls out of turn and
// oversize messages are refused, and the nonce layout and limit hold.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/crypto/aead.h"
#include "core/crypto/random.h"
#include "core/noise/handshake_state.h"
#include "testing/testdata.h"

namespace orv::noise {
namespace {

// Fills the key with consecutive bytes from fill, so psk_of(1) is 1, 2, up to 32. Different fills
// give different keys, which the wrong-psk case relies on.
Psk psk_of(uint8_t fill) {
  Psk p;
  for (size_t i = 0; i < p.size(); ++i) p.data()[i] = static_cast<uint8_t>(fill + i);
  return p;
}

std::string text_of(const SecretBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Takes the message by value, so the caller's original stays intact and can still be read later.
// The index must be below the size.
Bytes flipped(Bytes b, size_t index) {
  b[index] ^= 0x01;
  return b;
}

struct Sessions {
  TransportState initiator;
  TransportState responder;
};

// finish_pair completes a handshake between two states and checks both ends
// agree on the hash and can talk in both directions.
Sessions finish_pair(HandshakeState initiator, HandshakeState responder) {
  // into_transport consumes its state, hence the by-value parameters and the moves. It needs both
  // handshake messages to be done on each side.
  auto it = std::move(initiator).into_transport();
  auto rt = std::move(responder).into_transport();
  EXPECT_TRUE(it.has_value());
  EXPECT_TRUE(rt.has_value());
  Sessions s{std::move(it).value(), std::move(rt).value()};
  EXPECT_EQ(s.initiator.handshake_hash(), s.responder.handshake_hash());
  // Both sides write before either reads, which works because each direction has its own key and
  // nonce. Afterwards both directions have used nonce 0, so a caller that goes on with the
  // returned sessions starts at nonce 1.
  auto to_resp = s.initiator.write_message(as_bytes("ping"));
  auto to_init = s.responder.write_message(as_bytes("pong"));
  EXPECT_TRUE(to_resp.has_value() && to_init.has_value());
  auto got_resp = s.responder.read_message(to_resp.value());
  auto got_init = s.initiator.read_message(to_init.value());
  EXPECT_TRUE(got_resp.has_value() && got_init.has_value());
  EXPECT_EQ(text_of(got_resp.value()), "ping");
  EXPECT_EQ(text_of(got_init.value()), "pong");
  return s;
}

// Runs the same handshake twice with one psk and an empty prologue. The ephemerals are the only
// inputs that change, so differing hashes show that they were drawn anew.
TEST(NoiseHandshakeTest, RandomEphemeralsAgreeAndDiffer) {
  const Psk psk = psk_of(7);
  HandshakeHash first_hash{};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    HandshakeState i = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
    HandshakeState r = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
    EXPECT_TRUE(i.is_write_turn());
    EXPECT_FALSE(r.is_write_turn());
    auto m1 = i.write_message(ByteView());
    ASSERT_TRUE(m1.has_value());
    // An empty payload still costs a tag: 32 bytes of ephemeral plus 16 make 48.
    EXPECT_EQ(m1->size(), kDhLen + kTagLen);
    ASSERT_TRUE(r.read_message(*m1).has_value());
    auto m2 = r.write_message(ByteView());
    ASSERT_TRUE(m2.has_value());
    EXPECT_EQ(m2->size(), kDhLen + kTagLen);
    ASSERT_TRUE(i.read_message(*m2).has_value());
    Sessions s = finish_pair(std::move(i), std::move(r));
    if (run == 0) {
      first_hash = s.initiator.handshake_hash();
    } else {
      EXPECT_NE(first_hash, s.initiator.handshake_hash()) << "fresh ephemerals, fresh hash";
    }
  }
}

// The responder's mailbox may hold anything before (and after) the genuine
// first message. Each row is offered to one responder state that is kept
// across the attempts, and also to a fresh state per attempt; neither way may
// an attempt that fails spoil the handshake with the genuine message.
TEST(NoiseHandshakeTest, ResponderSkipsJunkFirstMessages) {
  const Psk psk = psk_of(1);
  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  // This is 32 + 5 + 16 = 53 bytes, the size the random row below copies. The initiator now waits
  // for a reply, so it is kept to finish the handshake at the end.
  Bytes genuine = initiator.write_message(as_bytes("hello")).value();

  HandshakeState other = HandshakeState::nnpsk0(Role::kInitiator, psk_of(2), ByteView());
  Bytes other_psk = other.write_message(as_bytes("hello")).value();
  HandshakeState prologued = HandshakeState::nnpsk0(Role::kInitiator, psk, as_bytes("x"));
  Bytes other_prologue = prologued.write_message(as_bytes("hello")).value();

  struct Junk {
    const char* why;
    Bytes message;
    Error error;
  };
  // The minimum first message is 48 bytes, so 47 is refused as malformed before any key is mixed.
  // The cut-off message still has 52 bytes and therefore fails at the tag instead. A changed
  // ephemeral also shows up as a tag failure, because the public key feeds both the hash and the
  // payload key, and the first message has no Diffie-Hellman step that could refuse it.
  const std::vector<Junk> junk = {
      {"empty body", Bytes(), Error::kMalformed},
      {"shorter than an ephemeral and a tag", Bytes(47, 0xaa), Error::kMalformed},
      {"random bytes of the right size", Bytes(53, 0x5c), Error::kDecryptFailed},
      {"one bit of the ephemeral changed", flipped(genuine, 3), Error::kDecryptFailed},
      {"one bit of the tag changed", flipped(genuine, genuine.size() - 1), Error::kDecryptFailed},
      {"one bit of the payload changed", flipped(genuine, kDhLen), Error::kDecryptFailed},
      {"genuine message with a byte cut off",
       Bytes(genuine.begin(), genuine.end() - 1), Error::kDecryptFailed},
      {"genuine message with a byte added", [&] { Bytes b = genuine; b.push_back(0); return b; }(),
       Error::kDecryptFailed},
      {"made under another psk", other_psk, Error::kDecryptFailed},
      {"made under another prologue", other_prologue, Error::kDecryptFailed},
      {"longer than any Noise message", Bytes(kMaxMessageLen + 1, 0), Error::kTooLong},
  };

  HandshakeState kept = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
  // The hash already covers the protocol name and prologue. It is copied, since handshake_hash
  // returns a reference into the state being tested.
  const HandshakeHash before = kept.handshake_hash();
  for (const Junk& j : junk) {
    SCOPED_TRACE(j.why);
    auto r = kept.read_message(j.message);
    ASSERT_FALSE(r.has_value());
    // Names are compared in place of enum values so that a mismatch prints readable text.
    EXPECT_EQ(error_name(r.error()), std::string(error_name(j.error)));
    EXPECT_EQ(kept.handshake_hash(), before) << "a failed read mixed something in";
    EXPECT_FALSE(kept.is_write_turn());

    HandshakeState fresh = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
    EXPECT_FALSE(fresh.read_message(j.message).has_value());
  }

  // The same state has now refused eleven messages. Each attempt ran on a clone that was dropped
  // on failure, so the psk, which a read erases after mixing it in, is still there for the genuine
  // one.
  auto payload = kept.read_message(genuine);
  ASSERT_TRUE(payload.has_value()) << error_name(payload.error());
  EXPECT_EQ(text_of(*payload), "hello");
  Bytes reply = kept.write_message(as_bytes("welcome")).value();

  // Junk in the initiator's lane is skipped the same way.
  auto bad = initiator.read_message(flipped(reply, reply.size() - 1));
  // By the time this tag fails, the discarded clone has stored the peer's ephemeral and mixed in
  // the shared secret. The real initiator has done neither and can read the intact reply next.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), Error::kDecryptFailed);
  auto got = initiator.read_message(reply);
  ASSERT_TRUE(got.has_value()) << error_name(got.error());
  EXPECT_EQ(text_of(*got), "welcome");
  finish_pair(std::move(initiator), std::move(kept));
}

// The way a mailbox reader uses it: a fresh responder per incoming message,
// the first that reads wins, later messages are not handshake messages.
TEST(NoiseHandshakeTest, FreshResponderPerAttempt) {
  const Psk psk = psk_of(9);
  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  Bytes genuine = initiator.write_message(ByteView()).value();
  // The genuine message sits at index 3. Before it come a message of the minimum size with a bad
  // tag, a copy with a damaged ephemeral and one that is too short. The last entry is not tried,
  // because the loop stops once a responder has answered.
  const std::vector<Bytes> mailbox = {Bytes(48, 1), flipped(genuine, 0), Bytes(3, 0), genuine,
                                      Bytes(48, 2)};
  // HandshakeState has no default constructor, so an optional stands for "none yet".
  std::optional<HandshakeState> answered;
  size_t used = 0;
  for (size_t k = 0; k < mailbox.size() && !answered; ++k) {
    HandshakeState attempt = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
    if (attempt.read_message(mailbox[k]).has_value()) {
      // The state that read the message must be the one kept, since it holds the initiator's
      // ephemeral and the mixed keys needed for the reply. Failed attempts are destroyed at the
      // end of their iteration.
      answered.emplace(std::move(attempt));
      used = k;
    }
  }
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(used, 3u);
  Bytes reply = answered->write_message(ByteView()).value();
  ASSERT_TRUE(initiator.read_message(reply).has_value());
  finish_pair(std::move(initiator), std::move(*answered));
}

TEST(NoiseHandshakeTest, LowOrderEphemeralIsRefusedWithoutHarm) {
  const Psk psk = psk_of(3);
  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  HandshakeState responder = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
  ASSERT_TRUE(responder.read_message(initiator.write_message(ByteView()).value()).has_value());
  Bytes reply = responder.write_message(ByteView()).value();
  Bytes zero_point = reply;
  // X25519 with an all-zero public key gives an all-zero shared secret whatever the private key
  // is. Only the first 32 bytes change; the sealed payload behind them stays as it was.
  std::fill(zero_point.begin(), zero_point.begin() + kDhLen, 0);
  auto r = initiator.read_message(zero_point);
  ASSERT_FALSE(r.has_value());
  // The key exchange comes before decryption, so the error is kBadKey and not the kDecryptFailed
  // that a wrong tag would give.
  EXPECT_EQ(r.error(), Error::kBadKey);
  ASSERT_TRUE(initiator.read_message(reply).has_value());
  finish_pair(std::move(initiator), std::move(responder));
}

TEST(NoiseHandshakeTest, CallsOutOfTurn) {
  const Psk psk = psk_of(4);
  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  HandshakeState responder = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());

  auto early_read = initiator.read_message(Bytes(48, 0));
  ASSERT_FALSE(early_read.has_value());
  EXPECT_EQ(early_read.error(), Error::kOutOfTurn);
  auto early_write = responder.write_message(ByteView());
  ASSERT_FALSE(early_write.has_value());
  EXPECT_EQ(early_write.error(), Error::kOutOfTurn);
  // std::move is only a cast here. The turn check returns before the ciphers are split, so the
  // initiator can still be used below.
  auto early_split = std::move(initiator).into_transport();
  ASSERT_FALSE(early_split.has_value());
  EXPECT_EQ(early_split.error(), Error::kOutOfTurn);

  // The refused calls changed nothing: the handshake still runs.
  Bytes m1 = initiator.write_message(ByteView()).value();
  auto second_write = initiator.write_message(ByteView());
  ASSERT_FALSE(second_write.has_value());
  EXPECT_EQ(second_write.error(), Error::kOutOfTurn);
  ASSERT_TRUE(responder.read_message(m1).has_value());
  // The replay is refused by turn order before its bytes are looked at: having read m1, the
  // responder must write next.
  auto replay = responder.read_message(m1);
  ASSERT_FALSE(replay.has_value());
  EXPECT_EQ(replay.error(), Error::kOutOfTurn);
  Bytes m2 = responder.write_message(ByteView()).value();
  ASSERT_TRUE(initiator.read_message(m2).has_value());
  EXPECT_TRUE(initiator.is_finished());
  // With both messages done, is_finished makes is_write_turn false for either role, so no third
  // handshake message can be written.
  auto after = initiator.write_message(ByteView());
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), Error::kOutOfTurn);
  finish_pair(std::move(initiator), std::move(responder));
}

TEST(NoiseHandshakeTest, RandomFailureLeavesStateUsable) {
  const Psk psk = psk_of(5);
  HandshakeState initiator = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  {
    // The inner block limits the forced failure to this one write; the handshake below needs
    // working randomness again.
    crypto::ScopedRandomFailure fail;
    auto m = initiator.write_message(ByteView());
    // The psk token precedes the ephemeral, so the failing attempt had already mixed in and erased
    // the psk, but on its clone. The retry below works because the original still holds it.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), Error::kRandomFailed);
  }
  HandshakeState responder = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
  ASSERT_TRUE(responder.read_message(initiator.write_message(ByteView()).value()).has_value());
  ASSERT_TRUE(initiator.read_message(responder.write_message(ByteView()).value()).has_value());
  finish_pair(std::move(initiator), std::move(responder));
}

// Unlike finish_pair, this sends no transport messages, so both directions still stand at nonce 0.
// The nonce test depends on that.
Sessions handshake(const Psk& psk) {
  HandshakeState i = HandshakeState::nnpsk0(Role::kInitiator, psk, ByteView());
  HandshakeState r = HandshakeState::nnpsk0(Role::kResponder, psk, ByteView());
  EXPECT_TRUE(r.read_message(i.write_message(ByteView()).value()).has_value());
  EXPECT_TRUE(i.read_message(r.write_message(ByteView()).value()).has_value());
  return {std::move(i).into_transport().value(), std::move(r).into_transport().value()};
}

TEST(NoiseTransportTest, FailedReadsDoNotAdvanceTheNonce) {
  Sessions s = handshake(psk_of(6));
  Bytes first = s.initiator.write_message(as_bytes("first")).value();
  // first is sealed under nonce 0 and second under nonce 1, so they can be read in that order
  // only.
  Bytes second = s.initiator.write_message(as_bytes("second")).value();
  EXPECT_EQ(first.size(), 5 + kTagLen);

  struct Bad {
    const char* why;
    Bytes message;
    Error error;
  };
  // In transport, a message shorter than a tag is kDecryptFailed, whereas a short handshake
  // message is kMalformed. The intact second message fails too, because the responder tries it
  // with nonce 0.
  const std::vector<Bad> bad = {
      {"tampered body", flipped(first, 0), Error::kDecryptFailed},
      {"tampered tag", flipped(first, first.size() - 1), Error::kDecryptFailed},
      {"shorter than a tag", Bytes(15, 0), Error::kDecryptFailed},
      {"empty", Bytes(), Error::kDecryptFailed},
      {"the later message first", second, Error::kDecryptFailed},
      {"longer than any Noise message", Bytes(kMaxMessageLen + 1, 0), Error::kTooLong},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.why);
    auto r = s.responder.read_message(b.message);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), b.error);
  }
  auto r1 = s.responder.read_message(first);
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(text_of(*r1), "first");
  // The receive nonce is now 1, so the message sealed under 0 no longer verifies. That failure
  // leaves the nonce at 1, which is what second needs.
  auto again = s.responder.read_message(first);
  ASSERT_FALSE(again.has_value()) << "a replayed message must not read twice";
  auto r2 = s.responder.read_message(second);
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(text_of(*r2), "second");
}

TEST(NoiseTransportTest, MessageSizeLimits) {
  Sessions s = handshake(psk_of(8));
  // 65,535 - 16 = 65,519 bytes of payload, which with its tag exactly fills a message.
  Bytes largest(kMaxMessageLen - kTagLen, 0x42);
  auto w = s.initiator.write_message(largest);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), kMaxMessageLen);
  auto r = s.responder.read_message(*w);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), largest.size());

  Bytes too_large(kMaxMessageLen - kTagLen + 1, 0x42);
  auto refused = s.initiator.write_message(too_large);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::kTooLong);

  // Handshake payloads share the same ceiling, counting the ephemeral.
  HandshakeState i = HandshakeState::nnpsk0(Role::kInitiator, psk_of(8), ByteView());
  // The ephemeral takes another 32 bytes, so the largest payload is 65,535 - 32 - 16 = 65,487. One
  // byte more would make a message of 65,536.
  auto big = i.write_message(Bytes(kMaxMessageLen - kDhLen - kTagLen + 1, 0));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), Error::kTooLong);
  // The same state is used again, so this also shows that the refused write did not use up the
  // initiator's turn.
  auto fits = i.write_message(Bytes(kMaxMessageLen - kDhLen - kTagLen, 0));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), kMaxMessageLen);
}

TEST(NoiseCipherStateTest, NonceLayoutAndLimit) {
  CipherKey key;
  for (size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<uint8_t>(0x80 + i);
  CipherState sender;
  CipherState receiver;
  EXPECT_FALSE(sender.has_key());
  // Without a key the cipher passes plaintext through.
  EXPECT_EQ(sender.encrypt_with_ad(ByteView(), as_bytes("plain")).value(), to_bytes("plain"));
  sender.initialize_key(key.clone());
  receiver.initialize_key(key.clone());

  // Every byte of n is different, so a swapped or shifted byte in the nonce would change the
  // ciphertext.
  const uint64_t n = 0x0102030405060708ULL;
  sender.set_nonce(n);
  Bytes ct = sender.encrypt_with_ad(as_bytes("ad"), as_bytes("message")).value();
  const crypto::IetfNonce layout = {0, 0, 0, 0, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  // The expected value calls the AEAD directly with a nonce written out by hand, so it does not go
  // through the conversion under test.
  EXPECT_EQ(hex_encode(ct),
            hex_encode(crypto::chacha20poly1305_seal(key, layout, as_bytes("ad"), as_bytes("message"))));
  EXPECT_EQ(sender.nonce(), n + 1);

  // 2^64 - 1 is reserved: the last usable nonce is 2^64 - 2.
  const uint64_t last = std::numeric_limits<uint64_t>::max() - 1;
  sender.set_nonce(last);
  receiver.set_nonce(last);
  // This write succeeds at 2^64 - 2 and moves the counter to the reserved value, so the next one
  // is refused before anything is sealed.
  Bytes final_ct = sender.encrypt_with_ad(ByteView(), as_bytes("last")).value();
  auto exhausted = sender.encrypt_with_ad(ByteView(), as_bytes("more"));
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error(), Error::kNonceExhausted);
  auto bad = receiver.decrypt_with_ad(as_bytes("wrong ad"), final_ct);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(receiver.nonce(), last) << "a failed decryption advanced the nonce";
  ASSERT_TRUE(receiver.decrypt_with_ad(ByteView(), final_ct).has_value());
  // The good read has moved the receiver to the reserved nonce. That check precedes the tag check,
  // so the repeated message reports kNonceExhausted and not kDecryptFailed.
  auto read_exhausted = receiver.decrypt_with_ad(ByteView(), final_ct);
  ASSERT_FALSE(read_exhausted.has_value());
  EXPECT_EQ(read_exhausted.error(), Error::kNonceExhausted);
}

}  // namespace
}  // namespace orv::noise
