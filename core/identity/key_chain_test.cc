// The key chain against values computed here straight from the HKDF
// definitions with OpenSSL, so a slip in our own HKDF wrapper, a salt or an
// info string shows up as a mismatch.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <set>
#include <string>

#include "core/crypto/blake3.h"
#include "core/crypto/random.h"
#include "core/identity/key_chain.h"
#include "testing/testdata.h"

namespace orv::identity {
namespace {

using orv::testing::unhex;

// Lets a unique_ptr own the context, so it is freed when openssl_hkdf returns. The default deleter
// would call delete on an object that OpenSSL allocated.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
// The same ownership for a key handle, which openssl_public_key needs only while it reads the
// public half.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// openssl_hkdf is HKDF-SHA256 extract-and-expand to 32 bytes.
Bytes openssl_hkdf(ByteView salt, ByteView ikm, ByteView info) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  // The checks in this helper are EXPECT, not ASSERT: a fatal assertion returns without a value,
  // which does not compile in a function that returns Bytes. A failed step is therefore recorded
  // and the helper carries on.
  EXPECT_TRUE(ctx);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx.get()), 1);
  // No mode is set, so OpenSSL runs its default for HKDF, extract followed by expand. The digest,
  // salt, key and info must all be in place before the derive call.
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), ikm.data(), static_cast<int>(ikm.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), info.data(), static_cast<int>(info.size())), 1);
  Bytes out(32);
  // len goes in as the room in the buffer, which for HKDF is also the number of bytes to expand
  // to, and comes back as the number written.
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(ctx.get(), out.data(), &len), 1);
  EXPECT_EQ(len, 32u);
  return out;
}

// Gives the raw public key for a raw 32-byte secret. For Ed25519 that secret is the seed, for
// X25519 the scalar bytes, and the public key is 32 bytes for both, so one helper serves the two
// types.
Bytes openssl_public_key(int type, ByteView secret) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(type, nullptr, secret.data(), secret.size()));
  EXPECT_TRUE(key);
  Bytes out(32);
  size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len), 1);
  return out;
}

std::string hex(ByteView b) { return hex_encode(b); }

// Walks the whole chain twice, once through the code under test and once through openssl_hkdf.
// Each expected value is built from the previous expected value, never from the tested output, so
// a wrong step cannot hide by feeding both sides.
TEST(KeyChainTest, SeedsAndKeysMatchTheDefinitions) {
  // The entropy of the first published 128-bit vector; any 16 bytes do.
  const Bytes entropy = unhex("00000000000000000000000000000000");
  auto phrase = parse_recovery_phrase(
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about");
  ASSERT_TRUE(phrase.has_value());
  // Ties the typed words to the literal entropy. Without this the two chains could start from
  // different inputs and every later mismatch would point at the wrong step.
  ASSERT_EQ(hex(phrase->entropy()), hex(entropy));

  auto master = derive_master_seed(*phrase);
  ASSERT_TRUE(master.has_value());
  const Bytes want_master = openssl_hkdf(as_bytes("orvane/v1/recovery"), entropy, as_bytes("master-seed"));
  EXPECT_EQ(hex(*master), hex(want_master));

  std::set<std::string> identity_ids;
  for (uint32_t n = 0; n <= 2; ++n) {
    SCOPED_TRACE(n);
    // The index is appended as four bytes, high byte first: for n = 2 the info is the 9 bytes of
    // the label followed by 00 00 00 02, 13 bytes in all.
    Bytes info = to_bytes("identity/");
    info.insert(info.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    ASSERT_EQ(info.size(), 13u);
    const Bytes want_seed = openssl_hkdf(as_bytes("orvane/v1"), want_master, info);
    auto seed = derive_identity_seed(*master, n);
    ASSERT_TRUE(seed.has_value());
    EXPECT_EQ(hex(*seed), hex(want_seed));

    auto keys = derive_identity_keys(*seed);
    ASSERT_TRUE(keys.has_value());
    const ByteView salt = as_bytes("orvane/v1/identity");
    const Bytes ed_seed = openssl_hkdf(salt, want_seed, as_bytes("ed25519"));
    const Bytes x_secret = openssl_hkdf(salt, want_seed, as_bytes("x25519"));
    EXPECT_EQ(hex(keys->signing().seed()), hex(ed_seed));
    // Checks more than the HKDF step: OpenSSL turns the expected seed into a public key itself, so
    // the key pair's own expansion is compared too.
    EXPECT_EQ(hex(keys->identity_key()), hex(openssl_public_key(EVP_PKEY_ED25519, ed_seed)));
    EXPECT_EQ(hex(keys->x25519_secret()), hex(x_secret));
    EXPECT_EQ(hex(identity_x25519_public_key(*keys)), hex(openssl_public_key(EVP_PKEY_X25519, x_secret)));
    EXPECT_EQ(hex(keys->storage_key()), hex(openssl_hkdf(salt, want_seed, as_bytes("storage"))));
    EXPECT_EQ(hex(keys->account_state_key()), hex(openssl_hkdf(salt, want_seed, as_bytes("account-state"))));
    identity_ids.insert(hex(keys->identity_key()));

    // A clone is the same keys.
    IdentityKeys copy = keys->clone();
    EXPECT_EQ(copy.identity_key(), keys->identity_key());
    EXPECT_EQ(copy.storage_key(), keys->storage_key());
  }
  // A set drops duplicates, so three entries mean that indexes 0, 1 and 2 gave three different
  // identities.
  EXPECT_EQ(identity_ids.size(), 3u);
}

// The second spelling differs in letter case, in leading and trailing white space and in a tab
// between two words. Parsing lower-cases each piece and splits at white space, so both texts reach
// the same word indexes and the same entropy.
TEST(KeyChainTest, SameEntropyAnySpellingSameMasterSeed) {
  auto a = parse_recovery_phrase(
      "legal winner thank year wave sausage worth useful legal winner thank yellow");
  auto b = parse_recovery_phrase(
      "  LEGAL winner\tthank year wave sausage worth useful legal winner thank Yellow\n");
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto ma = derive_master_seed(*a);
  auto mb = derive_master_seed(*b);
  ASSERT_TRUE(ma.has_value() && mb.has_value());
  EXPECT_EQ(*ma, *mb);
  // And the master seed is not the entropy or the BIP-39 seed: it is 32 bytes
  // of HKDF output, distinct from its input.
  EXPECT_NE(hex(*ma).substr(0, 32), hex(a->entropy()));
}

// The vault keys and installation ids are random, so the test checks relations between ids and
// recomputes one of them, instead of comparing with fixed values.
TEST(KeyChainTest, BurnerDeviceIds) {
  auto vault_a = crypto::random_secret<32>();
  auto vault_b = crypto::random_secret<32>();
  ASSERT_TRUE(vault_a.has_value() && vault_b.has_value());
  auto install_a = new_device_id();
  auto install_b = new_device_id();
  ASSERT_TRUE(install_a.has_value() && install_b.has_value());
  // Must hold before the six-id check below, which counts both installation ids as separate
  // entries.
  ASSERT_NE(*install_a, *install_b);

  // Index 0 takes no derivation at all: the installation's id comes back unchanged.
  EXPECT_EQ(identity_device_id(*vault_a, *install_a, 0), *install_a);
  const Id16 a1 = identity_device_id(*vault_a, *install_a, 1);
  const Id16 a2 = identity_device_id(*vault_a, *install_a, 2);
  const Id16 b1 = identity_device_id(*vault_b, *install_b, 1);
  const Id16 b2 = identity_device_id(*vault_b, *install_b, 2);
  // Covers every pair at once, including a burner id against an installation id; one collision
  // would leave five entries.
  const std::set<Id16> all = {*install_a, a1, a2, *install_b, b1, b2};
  EXPECT_EQ(all.size(), 6u) << "burner ids must differ per index and per installation";
  // Deterministic for one installation.
  EXPECT_EQ(identity_device_id(*vault_a, *install_a, 1), a1);

  // The definition: BLAKE3 keyed by the vault sub-key over id || u32be(n).
  const auto subkey = crypto::blake3_keyed(
      vault_a->span(), as_bytes("orvane/v1/vault-subkey/burner-device-id"));
  // For index 2 the hashed input is the 16 id bytes followed by 00 00 00 02, 20 bytes in all.
  Bytes input(install_a->begin(), install_a->end());
  input.insert(input.end(), {0, 0, 0, 2});
  const auto digest = crypto::blake3_keyed(subkey, input);
  // Only the first 16 bytes of the digest become the id, since an Id16 is shorter than the hash.
  EXPECT_EQ(hex(a2), hex(ByteView(digest).first(16)));
}

// Whatever secret the installation holds, identity n's keys come out the
// same, and a seed it does not hold is Crypto.
TEST(KeyChainTest, IdentityKeysOfEverySecret) {
  // Any fixed entropy would do here, because the test only compares ways of reaching the same
  // keys.
  auto master = derive_master_seed(RecoveryEntropy{});
  ASSERT_TRUE(master.has_value());
  storage::IdentitySeeds given;
  // Leaves out index 1 on purpose. Seed 2 then sits at position 1, so a lookup by position instead
  // of by index would hand out the wrong seed for n = 1 and fail the last case.
  for (uint32_t n : {0u, 2u}) {
    auto seed = derive_identity_seed(*master, n);
    ASSERT_TRUE(seed.has_value());
    given.push_back(storage::IdentitySeed{n, std::move(seed).value()});
  }
  // A clone, because the loop below still derives the expected keys from master.
  const storage::VaultSecret main_device = storage::MasterSeed{master->clone()};
  const storage::VaultSecret linked_device = std::move(given);

  struct Case {
    const char* why;
    const storage::VaultSecret* secret;  // null: the bare master seed
    uint32_t n;
    bool held;
  };
  const Case cases[] = {
      {"the master seed itself", nullptr, 2, true},
      {"a main device's vault secret", &main_device, 1, true},
      {"a seed a linked device was given", &linked_device, 2, true},
      {"a seed a linked device was not given", &linked_device, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A null secret picks the overload that takes the bare master seed; the other cases go through
    // the vault secret overload.
    auto keys = c.secret == nullptr ? identity_keys_of(*master, c.n) : identity_keys_of(*c.secret, c.n);
    if (!c.held) {
      ASSERT_FALSE(keys.has_value());
      EXPECT_EQ(keys.error(), EngineError::crypto());
      continue;
    }
    ASSERT_TRUE(keys.has_value());
    // The expected keys come from the master seed in every case, so a linked device has to reach
    // the same keys from its given seed alone.
    auto want = derive_identity_keys(derive_identity_seed(*master, c.n).value());
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(keys->identity_key(), want->identity_key());
    EXPECT_EQ(keys->storage_key(), want->storage_key());
    EXPECT_EQ(keys->account_state_key(), want->account_state_key());
  }
}

// Only a bad phrase is reported as the user's input error; a crypto failure and a failed random
// draw both end as the same Crypto error.
TEST(KeyChainTest, ErrorMappingAndRandomFailure) {
  EXPECT_EQ(key_chain_engine_error(KeyChainError::kBadPhrase),
            EngineError::invalid_input("recovery phrase"));
  EXPECT_EQ(key_chain_engine_error(KeyChainError::kBadPhrase).display(), "invalid recovery phrase");
  EXPECT_EQ(key_chain_engine_error(KeyChainError::kCrypto), EngineError::crypto());
  EXPECT_EQ(key_chain_engine_error(KeyChainError::kRandomFailed), EngineError::crypto());

  // Stays in force until the end of the test, so nothing that needs random bytes may follow it
  // here.
  crypto::ScopedRandomFailure fail;
  auto id = new_device_id();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), EngineError::crypto());
}

// Outer spaces are dropped from both kinds of name. The account name is lower-cased as well, so "
// Alice.Main " and "alice.main" give one name.
TEST(KeyChainTest, TypedNames) {
  auto u = checked_username("  alice_01 ");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->str(), "alice_01");
  EXPECT_EQ(checked_username("al").error(), EngineError::invalid_input("username"));
  auto a = checked_account_name(" Alice.Main ");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->str(), "alice.main");
  EXPECT_EQ(checked_account_name("a b c").error(), EngineError::invalid_input("account name"));
}

}  // namespace
}  // namespace orv::identity
