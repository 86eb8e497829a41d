// Our Olm against itself: refusals leave sessions unchanged, bounds hold,
// pickles round-trip and damaged pickles are errors.
#include "core/messaging/olm/session.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/random.h"
#include "core/messaging/olm/account.h"
#include "core/messaging/olm/base64.h"

namespace orv::olm {
namespace {

std::string pickled(const Session& s) {
  const SecretBuffer p = s.pickle();
  return std::string(reinterpret_cast<const char*>(p.data()), p.size());
}

std::string text_of(const SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

std::string plain(const SecretBuffer& b) { return text_of(b); }

// Conversation: Alice opened a session to Bob's one-time key and Bob made his
// session from her first message.
struct Conversation {
  Account alice = Account::create().value();
  Account bob = Account::create().value();
  Session a = open();
  Session b = accept();

  Session open() {
    EXPECT_TRUE(bob.generate_one_time_keys(1));
    return alice.create_outbound_session(bob.curve25519_key(), bob.unpublished_one_time_keys()[0].key).value();
  }
  Session accept() {
    auto m = a.encrypt(to_bytes("first")).value();
    return bob.create_inbound_session(PreKeyMessage::parse(m.bytes).value()).value().session;
  }
};

std::string decrypt_text(Session& s, const EncryptedMessage& m) {
  auto pt = s.decrypt(m.type, m.bytes);
  if (!pt) return std::string("error: ") + error_name(pt.error());
  return plain(*pt);
}

EncryptedMessage send(Session& s, const std::string& text) { return s.encrypt(to_bytes(text)).value(); }

TEST(SessionTest, RatchetsBackAndForthAndSwitchesToNormalMessages) {
  Conversation c;
  EXPECT_EQ(c.a.id(), c.b.id());
  EXPECT_FALSE(c.a.has_received_message());
  EXPECT_TRUE(c.b.has_received_message());
  auto again = send(c.a, "again");
  EXPECT_EQ(again.type, MessageType::kPreKey);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    auto from_bob = send(c.b, "b" + std::to_string(round));
    EXPECT_EQ(from_bob.type, MessageType::kNormal);
    EXPECT_EQ(decrypt_text(c.a, from_bob), "b" + std::to_string(round));
    auto from_alice = send(c.a, "a" + std::to_string(round));
    EXPECT_EQ(from_alice.type, MessageType::kNormal);
    EXPECT_EQ(decrypt_text(c.b, from_alice), "a" + std::to_string(round));
  }
  // The pre-key message Alice sent before the first answer still reads.
  EXPECT_EQ(decrypt_text(c.b, again), "again");
}

TEST(SessionTest, TamperedNormalMessagesAreRefusedAndChangeNothing) {
  Conversation c;
  // Bob answers and Alice starts a new chain, so Bob has a sending chain and
  // both ratchet paths (known and new chain) are reachable.
  EXPECT_EQ(decrypt_text(c.a, send(c.b, "hi")), "hi");
  auto m = send(c.a, "0123456789abcdef0123");  // two AES blocks
  ASSERT_EQ(m.type, MessageType::kNormal);
  // Layout: 03 0A 20 <ratchet key 32> 10 <index> 22 <len> <ciphertext> <mac 8>
  ASSERT_EQ(m.bytes.size(), 39u + 32 + 8);
  const size_t kRatchet = 3, kIndex = 36, kCiphertext = 39, kMac = m.bytes.size() - 8;

  struct Case {
    const char* why;
    size_t at;
    uint8_t value;  // xor mask, or the replacement byte for kIndex
    Error want;
  };
  const Case cases[] = {
      {"ciphertext bit", kCiphertext + 3, 0x01, Error::kBadMac},
      {"last ciphertext block", kCiphertext + 31, 0x80, Error::kBadMac},
      {"mac bit", kMac, 0x01, Error::kBadMac},
      {"last mac byte", kMac + 7, 0x40, Error::kBadMac},
      {"ratchet key", kRatchet + 10, 0x04, Error::kBadMac},
      {"chain index ahead", kIndex, 0x05, Error::kBadMac},
      {"version byte", 0, 0x01, Error::kBadMessageVersion},
      {"ciphertext tag", kCiphertext - 2, 0x01, Error::kBadMessageFormat},
  };
  const std::string before = pickled(c.b);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    Bytes bad = m.bytes;
    bad[k.at] ^= k.value;
    auto r = c.b.decrypt(MessageType::kNormal, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_name(r.error()), std::string(error_name(k.want)));
    EXPECT_EQ(pickled(c.b), before);
  }
  // Truncated by one byte: the MAC no longer matches.
  Bytes cut(m.bytes.begin(), m.bytes.end() - 1);
  EXPECT_FALSE(c.b.decrypt(MessageType::kNormal, cut).has_value());
  EXPECT_EQ(pickled(c.b), before);
  // The untouched message still reads: nothing was used up.
  EXPECT_EQ(decrypt_text(c.b, m), "0123456789abcdef0123");

  // A later message whose index is moved back onto the one just read.
  auto next = send(c.a, "next");
  ASSERT_EQ(next.bytes[kIndex], 1);
  next.bytes[kIndex] = 0;
  const std::string now = pickled(c.b);
  EXPECT_EQ(c.b.decrypt(MessageType::kNormal, next.bytes).error(), Error::kUnknownMessageKey);
  EXPECT_EQ(pickled(c.b), now);
}

TEST(SessionTest, NewRatchetKeyWithoutSendingChainIsRefused) {
  Conversation c;
  // Bob has only Alice's first chain and no sending chain of his own.
  auto m = send(c.a, "x");
  auto normal = PreKeyMessage::parse(m.bytes).value().message();
  Bytes bad(normal.wire().begin(), normal.wire().end());
  bad[3] ^= 1;
  const std::string before = pickled(c.b);
  auto r = c.b.decrypt(MessageType::kNormal, bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::kUnknownRatchetKey);
  EXPECT_EQ(pickled(c.b), before);
}

TEST(SessionTest, ReplaysAreRefusedAndChangeNothing) {
  Conversation c;
  auto m1 = send(c.a, "one");
  auto m2 = send(c.a, "two");
  auto m3 = send(c.a, "three");
  EXPECT_EQ(decrypt_text(c.b, m3), "three");
  EXPECT_EQ(decrypt_text(c.b, m1), "one");  // from the skipped keys

  const std::string before = pickled(c.b);
  struct Case {
    const char* why;
    const EncryptedMessage* m;
  };
  const Case cases[] = {{"newest on the chain", &m3}, {"read from the skipped keys", &m1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    auto r = c.b.decrypt(k.m->type, k.m->bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::kUnknownMessageKey);
    EXPECT_EQ(pickled(c.b), before);
  }
  EXPECT_EQ(decrypt_text(c.b, m2), "two");
  EXPECT_EQ(c.b.decrypt(m2.type, m2.bytes).error(), Error::kUnknownMessageKey);

  // Bob's answer read twice by Alice.
  auto reply = send(c.b, "reply");
  EXPECT_EQ(decrypt_text(c.a, reply), "reply");
  const std::string alice_before = pickled(c.a);
  EXPECT_EQ(c.a.decrypt(reply.type, reply.bytes).error(), Error::kUnknownMessageKey);
  EXPECT_EQ(pickled(c.a), alice_before);
}

TEST(SessionTest, SkipBoundHoldsOnKnownAndNewChains) {
  Conversation c;
  // Known chain: Bob's chain from Alice's first message expects index 1.
  std::vector<EncryptedMessage> out;
  for (uint32_t i = 0; i < Session::kMaxMessageGap + 2; ++i) out.push_back(send(c.a, std::to_string(i + 1)));
  const std::string before = pickled(c.b);
  auto far = c.b.decrypt(out.back().type, out.back().bytes);  // index 2002, 2001 past the next
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(), Error::kTooFarAhead);
  EXPECT_EQ(pickled(c.b), before);
  const auto& edge = out[out.size() - 2];  // exactly kMaxMessageGap past
  EXPECT_EQ(decrypt_text(c.b, edge), std::to_string(Session::kMaxMessageGap + 1));

  // Of the skipped messages only the newest kMaxSkippedMessageKeys are kept.
  const size_t newest_skipped = out.size() - 3;
  const size_t oldest_kept = newest_skipped + 1 - Session::kMaxSkippedMessageKeys;
  const std::string before_old = pickled(c.b);
  EXPECT_EQ(c.b.decrypt(out[oldest_kept - 1].type, out[oldest_kept - 1].bytes).error(), Error::kUnknownMessageKey);
  EXPECT_EQ(pickled(c.b), before_old);
  EXPECT_EQ(decrypt_text(c.b, out[oldest_kept]), std::to_string(oldest_kept + 1));
  EXPECT_EQ(decrypt_text(c.b, out[newest_skipped]), std::to_string(newest_skipped + 1));

  // New chain: Bob starts one; Alice sees its ratchet key for the first time.
  std::vector<EncryptedMessage> back;
  for (uint32_t i = 0; i < Session::kMaxMessageGap + 2; ++i) back.push_back(send(c.b, "b" + std::to_string(i)));
  const std::string alice_before = pickled(c.a);
  EXPECT_EQ(c.a.decrypt(back.back().type, back.back().bytes).error(), Error::kTooFarAhead);
  EXPECT_EQ(pickled(c.a), alice_before);
  EXPECT_EQ(decrypt_text(c.a, back[back.size() - 2]), "b" + std::to_string(Session::kMaxMessageGap));
  EXPECT_EQ(decrypt_text(c.a, back[back.size() - 3]), "b" + std::to_string(Session::kMaxMessageGap - 1));
}

TEST(SessionTest, LateMessagesOfEarlierChainsStillRead) {
  Conversation c;
  auto late = send(c.a, "late");  // still on Alice's first chain
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(decrypt_text(c.a, send(c.b, "b")), "b");
    EXPECT_EQ(decrypt_text(c.b, send(c.a, "a")), "a");
  }
  EXPECT_EQ(decrypt_text(c.b, late), "late");
}

TEST(SessionTest, EncryptWithFailingRandomChangesNothing) {
  Conversation c;
  EXPECT_EQ(decrypt_text(c.a, send(c.b, "hi")), "hi");  // Alice must now start a chain
  const std::string before = pickled(c.a);
  {
    crypto::ScopedRandomFailure fail;
    auto r = c.a.encrypt(to_bytes("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::kRandomFailed);
  }
  EXPECT_EQ(pickled(c.a), before);
  EXPECT_EQ(decrypt_text(c.b, send(c.a, "works")), "works");
}

TEST(SessionTest, PicklesRoundTripMidConversation) {
  Conversation c;
  auto pending_pre_key = send(c.a, "pending pre-key");
  EXPECT_EQ(decrypt_text(c.a, send(c.b, "b1")), "b1");
  auto skipped = send(c.a, "skipped");
  EXPECT_EQ(decrypt_text(c.b, send(c.a, "a2")), "a2");
  auto pending_reply = send(c.b, "pending");

  // Bob now holds two receiver chains, a skipped key and a sending chain.
  for (Session* s : {&c.a, &c.b}) {
    const std::string p = pickled(*s);
    auto back = Session::unpickle(p);
    ASSERT_TRUE(back.has_value()) << error_name(back.error());
    EXPECT_EQ(pickled(*back), p);
    EXPECT_EQ(back->id(), s->id());
    EXPECT_EQ(back->has_received_message(), s->has_received_message());
    *s = std::move(back).value();
  }
  EXPECT_EQ(decrypt_text(c.b, skipped), "skipped");
  EXPECT_EQ(decrypt_text(c.b, pending_pre_key), "pending pre-key");
  EXPECT_EQ(decrypt_text(c.a, pending_reply), "pending");
  EXPECT_EQ(decrypt_text(c.b, send(c.a, "after")), "after");
  EXPECT_EQ(decrypt_text(c.a, send(c.b, "after")), "after");

  // clone is an independent copy.
  Session copy = c.a.clone();
  EXPECT_EQ(pickled(copy), pickled(c.a));
  send(copy, "only the copy advances");
  EXPECT_NE(pickled(copy), pickled(c.a));
}

Bytes pickle_bytes(const Session& s) {
  auto bin = base64_decode(pickled(s));
  return bin.value();
}

TEST(SessionTest, DamagedPicklesAreErrors) {
  Conversation c;
  EXPECT_EQ(decrypt_text(c.a, send(c.b, "b")), "b");
  send(c.a, "skipped");
  EXPECT_EQ(decrypt_text(c.b, send(c.a, "a")), "a");
  send(c.b, "pending");  // Bob: sending chain, two receiver chains, one skipped key
  const Bytes bin = pickle_bytes(c.b);
  // 2 header + flags + 4 * 32, sender 3 * 32 + 4, count + 2 * 68, u16 + 68.
  ASSERT_EQ(bin.size(), 3u + 128 + 100 + 1 + 136 + 2 + 68);

  for (size_t n = 0; n < bin.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Session::unpickle(base64_encode(ByteView(bin).first(n))).error(), Error::kBadPickle);
  }
  const size_t kReceivers = 3 + 128 + 100;
  const size_t kSkipped = kReceivers + 1 + 136;
  struct Case {
    const char* why;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"kind", 0, 'A'},
      {"version", 1, 2},
      {"unknown flag", 2, 0x07},
      {"no sender flag: everything shifts", 2, 0x01},
      {"receiver count above the bound", kReceivers, Session::kMaxReceiverChains + 1},
      {"receiver count short", kReceivers, 1},
      {"skipped count above the bound", kSkipped + 1, Session::kMaxSkippedMessageKeys + 1},
      {"skipped count high byte", kSkipped, 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    Bytes bad = bin;
    bad[k.at] = k.value;
    EXPECT_EQ(Session::unpickle(base64_encode(bad)).error(), Error::kBadPickle);
  }
  Bytes longer = bin;
  longer.push_back(0);
  EXPECT_EQ(Session::unpickle(base64_encode(longer)).error(), Error::kBadPickle);
  for (const char* text : {"", "!!!!", "QQ=="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Session::unpickle(text).error(), Error::kBadPickle);
  }
  // The text form of an account is no session.
  EXPECT_EQ(Session::unpickle(text_of(c.alice.pickle())).error(), Error::kBadPickle);
}

}  // namespace
}  // namespace orv::olm
