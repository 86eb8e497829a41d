/*
 * Tests accounts through their public interface: making and publishing keys, opening sessions from
 * pre-key messages, and saving and restoring. Where an operation must fail, several tests take the
 * pickle before it and compare it afterwards, so that a change to any pickled secret, flag or id
 * counter shows up. pre_key_to plays the remote side, and busy_account supplies an account with
 * keys in each published state for the storage tests. The damage tests decode the base64, alter
 * the binary form and encode it again, so a refusal comes from the binary checks and not from the
 * text layer.
 */
#include "core/messaging/olm/account.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/crypto/random.h"
#include "core/messaging/olm/base64.h"

namespace orv::olm {
namespace {

// Copies the secret bytes into an ordinary string so that the gtest macros can compare them.
std::string text_of(const SecretBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
// Serves as a snapshot of the whole account: equal strings before and after a call mean that
// nothing pickled has changed.
std::string pickled(const Account& a) { return text_of(a.pickle()); }

SecretArray<32> key_of(uint8_t fill) { return SecretArray<32>::from(Bytes(32, fill)); }

// pre_key_to opens a session from a fresh peer to one of the account's keys
// and returns its first message.
PreKeyMessage pre_key_to(const Account& account, const Curve25519PublicKey& key, const std::string& text = "hi") {
  // The peer lives only for this call, so each message comes from a new identity and a new
  // session, even when the same key is passed twice.
  auto peer = Account::create().value();
  auto s = peer.create_outbound_session(account.curve25519_key(), key).value();
  return PreKeyMessage::parse(s.encrypt(to_bytes(text)).value().bytes).value();
}

// The text is the id's eight bytes, most significant first, in unpadded base64: two groups of
// three bytes give 8 characters and the last two bytes give 3, so 11 in all. For id 1 the final
// bytes 00 01 end in the sextet 4, which is 'E'.
TEST(AccountTest, KeyIdText) {
  const struct {
    uint64_t id;
    const char* text;
  } cases[] = {{1, "AAAAAAAAAAE"}, {0x0102030405060708, "AQIDBAUGBwg"}, {UINT64_MAX, "//////////8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(KeyId{c.id}.text(), c.text);
  }
}

TEST(AccountTest, OneTimeKeysArePublishedOnceAndNeverRepeat) {
  auto a = Account::create().value();
  EXPECT_TRUE(a.unpublished_one_time_keys().empty());
  EXPECT_FALSE(a.unpublished_fallback_key().has_value());

  ASSERT_TRUE(a.generate_one_time_keys(10));
  auto first = a.unpublished_one_time_keys();
  ASSERT_EQ(first.size(), 10u);
  // Ids start at 1 in a new account and follow the order of generation.
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].id.value, i + 1);
  EXPECT_EQ(a.mark_keys_as_published(), 10u);
  EXPECT_TRUE(a.unpublished_one_time_keys().empty());

  ASSERT_TRUE(a.generate_one_time_keys(10));
  auto second = a.unpublished_one_time_keys();
  ASSERT_EQ(second.size(), 10u);
  std::set<std::string> ids, keys;
  // The comma operator makes both inserts the body of the loop. Sets drop duplicates, so a
  // repeated id or key would leave fewer than 20 entries below.
  for (const auto& k : first) ids.insert(k.id.text()), keys.insert(base64_encode(k.key));
  for (const auto& k : second) ids.insert(k.id.text()), keys.insert(base64_encode(k.key));
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(keys.size(), 20u);
  // Publishing only hides keys from the unpublished list; the first ten are still held, because
  // peers may yet use them.
  EXPECT_EQ(a.one_time_key_count(), 20u);
}

TEST(AccountTest, UnpublishedKeysAreBounded) {
  auto a = Account::create().value();
  ASSERT_TRUE(a.generate_one_time_keys(Account::kMaxUnpublishedOneTimeKeys - 1));
  const std::string before = pickled(a);
  // With 99 waiting, two more would make 101. The request is refused as a whole and not cut down
  // to the one key that would still fit, which the next successful call then adds.
  auto r = a.generate_one_time_keys(2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::kTooManyKeys);
  EXPECT_EQ(pickled(a), before);
  ASSERT_TRUE(a.generate_one_time_keys(1));
  EXPECT_EQ(a.generate_one_time_keys(1).error(), Error::kTooManyKeys);
}

TEST(AccountTest, OldestPublishedKeysGoPastTheTotalBound) {
  auto a = Account::create().value();
  ASSERT_TRUE(a.generate_one_time_keys(1));
  const auto oldest = a.unpublished_one_time_keys()[0];
  a.mark_keys_as_published();
  // n is the number of keys held so far: it runs 1, 101, 201, 301, 401, and the last round adds
  // only 99 to reach exactly 500. Each batch must be published before the next, or the bound of
  // 100 unpublished keys would stop the loop.
  for (size_t n = 1; n < Account::kMaxOneTimeKeys; n += 100) {
    ASSERT_TRUE(a.generate_one_time_keys(std::min<size_t>(100, Account::kMaxOneTimeKeys - n)));
    a.mark_keys_as_published();
  }
  ASSERT_EQ(a.one_time_key_count(), Account::kMaxOneTimeKeys);
  // At exactly the bound nothing has been dropped yet, so the first key still opens a session.
  // Doing so spends it and leaves 499.
  auto still_there = a.create_inbound_session(pre_key_to(a, oldest.key));
  ASSERT_TRUE(still_there) << error_name(still_there.error());

  // 499 + 100 makes 599, so 99 of the older published keys have to go, while all 100 new ones
  // stay.
  ASSERT_TRUE(a.generate_one_time_keys(Account::kMaxUnpublishedOneTimeKeys));
  EXPECT_EQ(a.one_time_key_count(), Account::kMaxOneTimeKeys);
  EXPECT_EQ(a.unpublished_one_time_keys().size(), Account::kMaxUnpublishedOneTimeKeys);
}

TEST(AccountTest, InboundSessionSpendsTheOneTimeKeyOnlyOnSuccess) {
  auto bob = Account::create().value();
  ASSERT_TRUE(bob.generate_one_time_keys(2));
  const auto keys = bob.unpublished_one_time_keys();
  const PreKeyMessage good = pre_key_to(bob, keys[0].key, "first");

  // Each damaged variant is built from the good message's fields, changing one.
  const Message& inner = good.message();
  auto with = [&](Curve25519PublicKey one_time, Curve25519PublicKey base, Curve25519PublicKey identity,
                  ByteView message) {
    // The altered fields are encoded and parsed again, so every variant is a well-formed message
    // and its failure comes from create_inbound_session, not from parsing.
    return PreKeyMessage::parse(encode_pre_key_message(one_time, base, identity, message)).value();
  };
  Bytes bad_mac(inner.wire().begin(), inner.wire().end());
  // The MAC is at the end of the inner message, so this leaves the ciphertext and header as they
  // were.
  bad_mac.back() ^= 1;
  auto flip = [](Curve25519PublicKey k) {
    // Byte 7 is well inside the key. X25519 ignores the top bit of the last byte, so a flip there
    // would not change the key agreement.
    k[7] ^= 0x20;
    return k;
  };
  const Curve25519PublicKey low_order{};  // all zeros
  struct Case {
    const char* why;
    PreKeyMessage message;
    Error want;
  };
  // Base and identity keys feed the key agreement. A wrong one still yields a shared secret, only
  // a different one, so the mistake first shows as a MAC failure.
  Case cases[] = {
      {"unknown one-time key", with(flip(good.one_time_key()), good.base_key(), good.identity_key(), inner.wire()),
       Error::kUnknownOneTimeKey},
      {"other base key", with(good.one_time_key(), flip(good.base_key()), good.identity_key(), inner.wire()),
       Error::kBadMac},
      {"other identity key", with(good.one_time_key(), good.base_key(), flip(good.identity_key()), inner.wire()),
       Error::kBadMac},
      {"low-order identity key", with(good.one_time_key(), good.base_key(), low_order, inner.wire()), Error::kBadKey},
      {"tampered inner MAC", with(good.one_time_key(), good.base_key(), good.identity_key(), bad_mac), Error::kBadMac},
  };
  // The damaged messages must come before the good one: all but the first name keys[0], which the
  // good message will spend.
  const std::string before = pickled(bob);
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = bob.create_inbound_session(c.message);
    ASSERT_FALSE(r.has_value());
    // Comparing names instead of enum values makes a failed check print readable text.
    EXPECT_EQ(error_name(r.error()), std::string(error_name(c.want)));
    EXPECT_EQ(pickled(bob), before);
  }

  auto in = bob.create_inbound_session(good);
  ASSERT_TRUE(in) << error_name(in.error());
  EXPECT_EQ(text_of(in->plaintext), "first");
  EXPECT_EQ(bob.one_time_key_count(), 1u);
  // The same message again, or another session to the spent key.
  const std::string spent = pickled(bob);
  EXPECT_EQ(bob.create_inbound_session(good).error(), Error::kUnknownOneTimeKey);
  // A new peer and session make no difference: the private half of keys[0] is gone from the
  // account.
  EXPECT_EQ(bob.create_inbound_session(pre_key_to(bob, keys[0].key)).error(), Error::kUnknownOneTimeKey);
  EXPECT_EQ(pickled(bob), spent);
  // For the session the message made, reading it again is a replay.
  EXPECT_EQ(in->session.decrypt(good).error(), Error::kUnknownMessageKey);
  // Spending keys[0] left the other one-time key usable.
  EXPECT_TRUE(bob.create_inbound_session(pre_key_to(bob, keys[1].key)));
}

TEST(AccountTest, FallbackKeysStayUntilReplacedTwiceOrForgotten) {
  auto bob = Account::create().value();
  ASSERT_TRUE(bob.generate_fallback_key());
  const OneTimeKey f1 = bob.unpublished_fallback_key().value();
  // The fallback key is marked too, but the returned count covers one-time keys only, hence 0.
  EXPECT_EQ(bob.mark_keys_as_published(), 0u);
  EXPECT_FALSE(bob.unpublished_fallback_key().has_value());
  ASSERT_TRUE(bob.create_inbound_session(pre_key_to(bob, f1.key)));
  ASSERT_TRUE(bob.create_inbound_session(pre_key_to(bob, f1.key))) << "a fallback key is not spent";

  // f1 moves to the previous slot here. The next generation puts f2 there and drops f1, so a
  // fallback key outlives one replacement but not two.
  ASSERT_TRUE(bob.generate_fallback_key());
  const OneTimeKey f2 = bob.unpublished_fallback_key().value();
  EXPECT_NE(f2.id, f1.id);
  EXPECT_TRUE(bob.create_inbound_session(pre_key_to(bob, f1.key))) << "the previous one still opens";
  ASSERT_TRUE(bob.generate_fallback_key());
  EXPECT_EQ(bob.create_inbound_session(pre_key_to(bob, f1.key)).error(), Error::kUnknownOneTimeKey);
  EXPECT_TRUE(bob.create_inbound_session(pre_key_to(bob, f2.key)));
  // Only the previous slot is emptied. It holds f2 at this point, since a third key is current.
  bob.forget_old_fallback_key();
  EXPECT_EQ(bob.create_inbound_session(pre_key_to(bob, f2.key)).error(), Error::kUnknownOneTimeKey);
}

TEST(AccountTest, RandomFailureChangesNothing) {
  auto a = Account::create().value();
  ASSERT_TRUE(a.generate_one_time_keys(3));
  const std::string before = pickled(a);
  // Declared after the setup, which needs working randomness. It stays in force to the end of the
  // test, so the last pickle also shows that pickling draws no random bytes.
  crypto::ScopedRandomFailure fail;
  EXPECT_EQ(Account::create().error(), Error::kRandomFailed);
  EXPECT_EQ(a.generate_one_time_keys(5).error(), Error::kRandomFailed);
  EXPECT_EQ(a.generate_fallback_key().error(), Error::kRandomFailed);
  EXPECT_EQ(a.export_encrypted(key_of(1)).error(), Error::kRandomFailed);
  EXPECT_EQ(pickled(a), before);
}

// Ids come from one counter shared by both kinds of key: one-time keys get 1 to 4, the first
// fallback 5, then one-time keys 6 and 7 and the second fallback 8. The result has four published
// and two unpublished one-time keys, a published previous fallback and an unpublished current one.
// EXPECT is used because ASSERT cannot return from a function with a result.
Account busy_account() {
  auto a = Account::create().value();
  EXPECT_TRUE(a.generate_one_time_keys(4));
  EXPECT_TRUE(a.generate_fallback_key());
  a.mark_keys_as_published();
  EXPECT_TRUE(a.generate_one_time_keys(2));
  EXPECT_TRUE(a.generate_fallback_key());
  return a;
}

TEST(AccountTest, PicklesAndExportsRoundTrip) {
  auto a = busy_account();
  const std::string p = pickled(a);
  auto back = Account::unpickle(p);
  ASSERT_TRUE(back) << error_name(back.error());
  EXPECT_EQ(pickled(*back), p);
  EXPECT_EQ(back->curve25519_key(), a.curve25519_key());
  EXPECT_EQ(back->ed25519_key(), a.ed25519_key());
  EXPECT_EQ(back->unpublished_one_time_keys(), a.unpublished_one_time_keys());
  EXPECT_EQ(back->unpublished_fallback_key(), a.unpublished_fallback_key());
  EXPECT_EQ(pickled(a.clone()), p);
  // The restored account's keys work: the next id continues, keys open sessions.
  ASSERT_TRUE(back->generate_one_time_keys(1));
  // busy_account used ids 1 to 8, so a restored counter must hand out 9; starting over would reuse
  // ids.
  EXPECT_EQ(back->unpublished_one_time_keys().back().id.value, 9u);
  EXPECT_TRUE(back->create_inbound_session(pre_key_to(*back, a.unpublished_one_time_keys()[0].key)));

  const auto key = key_of(7);
  const std::string exported = a.export_encrypted(key).value();
  EXPECT_NE(exported, a.export_encrypted(key).value()) << "a fresh IV each time";
  auto imported = Account::import_encrypted(exported, key);
  ASSERT_TRUE(imported) << error_name(imported.error());
  EXPECT_EQ(pickled(*imported), p);
  EXPECT_EQ(Account::import_encrypted(exported, key_of(8)).error(), Error::kBadPickle);
}

TEST(AccountTest, DamagedExportsAreErrors) {
  auto a = busy_account();
  const auto key = key_of(3);
  const std::string exported = a.export_encrypted(key).value();
  const Bytes blob = base64_decode(exported).value();
  // Each position is tried twice: with the blob cut off before byte n, and with one bit of byte n
  // flipped.
  for (size_t n = 0; n < blob.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Account::import_encrypted(base64_encode(ByteView(blob).first(n)), key).error(), Error::kBadPickle);
    Bytes bad = blob;
    bad[n] ^= 0x10;
    ASSERT_EQ(Account::import_encrypted(base64_encode(bad), key).error(), Error::kBadPickle);
  }
  // Here the text itself is cut. Steps of 7 pass through all remainders modulo 4, so lengths that
  // no base64 text can have are covered as well.
  for (size_t n = 0; n < exported.size(); n += 7) {
    SCOPED_TRACE(n);
    ASSERT_FALSE(Account::import_encrypted(std::string_view(exported).substr(0, n), key).has_value());
  }
  EXPECT_EQ(Account::import_encrypted(exported + "A", key).error(), Error::kBadPickle);
  EXPECT_EQ(Account::import_encrypted("not base64!", key).error(), Error::kBadPickle);
}

TEST(AccountTest, DamagedPicklesAreErrors) {
  auto a = busy_account();
  const Bytes bin = base64_decode(pickled(a)).value();
  // 2 header + seed + identity + next id, count, 6 keys of 73, flags, 2 keys of 73.
  constexpr size_t kKey = 8 + 32 + 32 + 1;
  ASSERT_EQ(bin.size(), 2u + 64 + 8 + 2 + 6 * kKey + 1 + 2 * kKey);
  for (size_t n = 0; n < bin.size(); ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Account::unpickle(base64_encode(ByteView(bin).first(n))).error(), Error::kBadPickle);
  }
  // Offsets follow from the layout above: 2 + 64 = 66 for the next id, 8 bytes on the count, 2
  // more the first key. Integers are big-endian, so byte 7 of an id is its lowest, and 0x02 in the
  // count's high byte turns 6 into 0x0206 = 518, above the bound of 500.
  const size_t kNextId = 66, kCount = 74, kFirstKey = 76, kFlags = kFirstKey + 6 * kKey;
  struct Case {
    const char* why;
    size_t at;
    uint8_t value;
  };
  const Case cases[] = {
      {"kind", 0, 'S'},
      {"version", 1, 0},
      {"next id below the ids in use", kNextId + 7, 3},
      {"more keys than the bound", kCount, 0x02},
      {"ids not ascending", kFirstKey + 7, 9},
      {"published flag not 0 or 1", kFirstKey + kKey - 1, 2},
      {"unknown fallback flag", kFlags, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bad = bin;
    bad[c.at] = c.value;
    EXPECT_EQ(Account::unpickle(base64_encode(bad)).error(), Error::kBadPickle);
  }
  // Bytes left over after a complete account are refused too.
  Bytes longer = bin;
  longer.push_back(0);
  EXPECT_EQ(Account::unpickle(base64_encode(longer)).error(), Error::kBadPickle);
  EXPECT_EQ(Account::unpickle("").error(), Error::kBadPickle);
}

TEST(AccountTest, TooManyUnpublishedKeysInAPickleIsAnError) {
  auto a = Account::create().value();
  ASSERT_TRUE(a.generate_one_time_keys(Account::kMaxUnpublishedOneTimeKeys));
  a.mark_keys_as_published();
  ASSERT_TRUE(a.generate_one_time_keys(1));
  Bytes bin = base64_decode(pickled(a)).value();
  // Shows that the pickle is accepted before the edit, so the flags alone cause the later refusal.
  ASSERT_TRUE(Account::unpickle(base64_encode(bin)));
  // Clear the published flag of every key: one more unpublished than allowed.
  constexpr size_t kKey = 73, kFirstKey = 76;
  // The flag is the last byte of each 73-byte record. The 101st key is unpublished already, so
  // clearing the first 100 gives 101, while the total stays far below its own bound.
  for (size_t i = 0; i < Account::kMaxUnpublishedOneTimeKeys; ++i) bin[kFirstKey + i * kKey + kKey - 1] = 0;
  EXPECT_EQ(Account::unpickle(base64_encode(bin)).error(), Error::kBadPickle);
}

}  // namespace
}  // namespace orv::olm
