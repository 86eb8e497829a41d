/*
 * Exercises the crypto layer with fixed inputs: digests, Ed25519 signing and strict verification,
 * sealing under a random nonce, and AES-CBC. Small helpers turn byte vectors into the fixed-size
 * views the API takes and build a signing key from a constant seed, so signatures are the same on
 * every run. Expected values come from constants, from direct libsodium calls or from a round
 * trip. Several tests walk a table of cases under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <sodium.h>

#include "core/crypto/aead.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "testing/testdata.h"

namespace orv::crypto {
namespace {

using orv::testing::unhex;

// The view borrows from b and its length is not checked here: b must hold at least 32 bytes and
// outlive the span.
std::span<const uint8_t, 32> key32(const Bytes& b) { return std::span<const uint8_t, 32>(b.data(), 32); }
std::span<const uint8_t, 64> sig64(const Bytes& b) { return std::span<const uint8_t, 64>(b.data(), 64); }

Ed25519KeyPair test_key() {
  return Ed25519KeyPair::from_seed(Ed25519Seed::from(Bytes(32, 7)));
}

// S + L, written back little-endian; the equation still holds modulo L.
Bytes add_group_order(const Bytes& sig) {
  // S is the second half of the signature, little-endian. Reading 32 bytes from the end backwards
  // gives the big-endian form that BN_bin2bn expects.
  Bytes s_be(sig.rbegin(), sig.rbegin() + 32);
  BIGNUM* s = BN_bin2bn(s_be.data(), 32, nullptr);
  BIGNUM* l = nullptr;
  BN_hex2bn(&l, "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed");
  BN_add(s, s, l);
  Bytes out_be(32);
  // S is below L and L is just above 2^252, so the sum stays under 2^254 and fits. Padding to 32
  // bytes keeps the signature at 64.
  BN_bn2binpad(s, out_be.data(), 32);
  BN_free(s);
  BN_free(l);
  Bytes out(sig.begin(), sig.begin() + 32);
  out.insert(out.end(), out_be.rbegin(), out_be.rend());
  return out;
}

// The digests on kept algorithms and per-thread contexts against the FIPS
// 180 examples, one after another on one thread so that a context left in
// a bad state by the previous call would show.
TEST(DigestTest, KnownAnswersOnReusedContexts) {
  struct Case {
    std::string input;
    const char* sha256;
    // Null skips the SHA-512 check for that input.
    const char* sha512;
  } cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1", nullptr},
  };
  // The second round makes the first input follow the last one, so every input also runs on
  // contexts that have already been used.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE("input \"" + c.input + "\" round " + std::to_string(round));
      const ByteView in(reinterpret_cast<const uint8_t*>(c.input.data()), c.input.size());
      EXPECT_EQ(hex_encode(sha256(in)), c.sha256);
      if (c.sha512 != nullptr) {
        EXPECT_EQ(hex_encode(sha512(in)), c.sha512);
      }
      // Splitting the input must not change the digest: "abc" goes in as 1 and 2 bytes, and the
      // empty input as two empty updates.
      Sha256 incremental;
      incremental.update(in.first(in.size() / 2));
      incremental.update(in.subspan(in.size() / 2));
      EXPECT_EQ(hex_encode(incremental.finish()), c.sha256);
    }
  }
}

TEST(Ed25519Test, StrictVerificationClassifiesFailures) {
  auto kp = test_key();
  const Bytes msg = to_bytes("orvane/v1/profile");
  auto sig_arr = kp.sign(msg);
  Bytes sig(sig_arr.begin(), sig_arr.end());
  Bytes pk(kp.public_key().begin(), kp.public_key().end());
  ASSERT_TRUE(ed25519_verify(key32(pk), msg, sig64(sig)).has_value());

  // y = 1 encodes the identity. It decodes as a point, so the failure is put down to the signature
  // and not to the key.
  Bytes identity_point = unhex("0100000000000000000000000000000000000000000000000000000000000000");
  // Little-endian p = 2^255 - 19 itself, the smallest y that is out of range.
  Bytes noncanonical_y = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes all_ff = unhex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // Find a y whose x^2 is no square: such bytes are no point at all.
  Bytes not_a_point(32, 0);
  // Stops at the first y that fails to decode, leaving it in not_a_point; the assertion after the
  // loop catches a search that found none.
  for (uint8_t y = 2; y < 100; ++y) {
    not_a_point[0] = y;
    if (!ed25519_point_decodes(key32(not_a_point))) break;
  }
  ASSERT_FALSE(ed25519_point_decodes(key32(not_a_point)));
  Bytes flipped_msg = msg;
  flipped_msg[0] ^= 1;
  Bytes zero_r = sig;
  std::fill(zero_r.begin(), zero_r.begin() + 32, 0);
  zero_r[0] = 1;  // R = identity, of small order

  struct Case {
    const char* why;
    Bytes key;
    Bytes message;
    Bytes signature;
    std::optional<Error> want;
  };
  const Case cases[] = {
      {"valid", pk, msg, sig, std::nullopt},
      {"small-order key decodes, so the signature is bad", identity_point, msg, sig, Error::kBadSignature},
      {"key bytes that are no curve point", not_a_point, msg, sig, Error::kBadKey},
      {"non-canonical key encoding (y >= p)", noncanonical_y, msg, sig, Error::kBadKey},
      {"key with y = 2^255 - 1", all_ff, msg, sig, Error::kBadKey},
      {"S not reduced (S + L)", pk, msg, add_group_order(sig), Error::kBadSignature},
      {"small-order R", pk, msg, zero_r, Error::kBadSignature},
      {"another message", pk, flipped_msg, sig, Error::kBadSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = ed25519_verify(key32(c.key), c.message, sig64(c.signature));
    if (!c.want) {
      EXPECT_TRUE(r.has_value());
    } else {
      // ASSERT leaves the test here, so error() is never read from a successful result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.want);
    }
  }
}

// Long messages are signed by another library than short ones; every size
// around the switch must give libsodium's own signature of the message.
TEST(Ed25519Test, SignaturesMatchAcrossMessageSizes) {
  const Ed25519KeyPair kp = test_key();
  uint8_t pk[crypto_sign_ed25519_PUBLICKEYBYTES];
  uint8_t sk[crypto_sign_ed25519_SECRETKEYBYTES];
  // Both sides derive from the same seed, so libsodium's signature is a valid reference for kp.
  ASSERT_EQ(crypto_sign_ed25519_seed_keypair(pk, sk, kp.seed().data()), 0);
  struct Case {
    size_t size;
    const char* why;
  };
  const Case cases[] = {
      {0, "empty message"},
      {1000, "short message"},
      {64 * 1024 - 1, "just below the switch"},
      {64 * 1024, "at the switch"},
      {300'000, "a large tree's worth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes msg(c.size);
    // A repeating pattern, cut to a byte: 7, 138, then 269 - 256 = 13.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
    uint8_t want[crypto_sign_ed25519_BYTES];
    crypto_sign_ed25519_detached(want, nullptr, msg.data(), msg.size(), sk);
    const Ed25519Signature got = kp.sign(msg);
    EXPECT_EQ(hex_encode(Bytes(got.begin(), got.end())),
              hex_encode(Bytes(want, want + sizeof want)));
    EXPECT_TRUE(ed25519_verify(kp.public_key(), msg, got).has_value());
  }
  sodium_memzero(sk, sizeof sk);
}

TEST(RandomTest, FailingSourceMakesSealFailWithAnError) {
  AeadKey key = AeadKey::from(Bytes(32, 1));
  {
    // The failure lasts only for this block; the seal after it must work again.
    ScopedRandomFailure fail;
    auto sealed = xchacha20poly1305_seal_random(key, {}, as_bytes("hello"));
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), Error::kRandomFailed);
    EXPECT_FALSE(random_array<8>().has_value());
  }
  auto sealed = xchacha20poly1305_seal_random(key, as_bytes("ad"), as_bytes("hello"));
  ASSERT_TRUE(sealed.has_value());
  // Nonce, text and tag: 45 bytes.
  EXPECT_EQ(sealed->size(), 24u + 5u + 16u);
  EXPECT_EQ(xchacha20poly1305_open_random(key, as_bytes("ad"), *sealed).value(), to_bytes("hello"));
  EXPECT_FALSE(xchacha20poly1305_open_random(key, as_bytes("da"), *sealed).has_value());
  // 39 bytes is one short of a nonce plus a tag (24 + 16), so even an empty text could not fit.
  EXPECT_FALSE(xchacha20poly1305_open_random(key, {}, ByteView(sealed->data(), 39)).has_value());
}

TEST(AesCbcTest, RoundTripAndBadPadding) {
  Bytes key(32, 3), iv(16, 4);
  auto k = std::span<const uint8_t, 32>(key.data(), 32);
  auto v = std::span<const uint8_t, 16>(iv.data(), 16);
  for (size_t n : {0, 1, 15, 16, 17, 1000}) {
    SCOPED_TRACE(n);
    Bytes pt(n, 0x5a);
    Bytes ct = aes256_cbc_encrypt(k, v, pt);
    // Padding always adds 1 to 16 bytes, so a full block grows by another: 15 gives 16, 16 gives
    // 32, and 1000 gives 1008.
    EXPECT_EQ(ct.size(), (n / 16 + 1) * 16);
    EXPECT_EQ(aes256_cbc_decrypt(k, v, ct).value(), pt);
  }
  // Ciphertext must be whole blocks, and at least one, since even empty text encrypts to 16 bytes.
  EXPECT_FALSE(aes256_cbc_decrypt(k, v, Bytes(15, 0)).has_value());
  EXPECT_FALSE(aes256_cbc_decrypt(k, v, Bytes{}).has_value());
}

}  // namespace
}  // namespace orv::crypto
