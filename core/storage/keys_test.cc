/*
 * Pins the exact inputs of the vault subkeys and the HKDF derivations by computing the expected
 * keys directly with BLAKE3 and HKDF, so a changed label, salt or byte order fails here. The key
 * backup and the sealed box are sealed and opened again, then opened with one input altered at a
 * time to check the error kind. Symmetric keys are one repeated byte; the X25519 pairs are
 * generated fresh.
 */
#include "core/storage/keys.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto/blake3.h"
#include "core/crypto/hash.h"
#include "core/crypto/x25519.h"

namespace orv::storage {
namespace {

Key32 key_of(uint8_t fill) {
  Key32 k;
  std::memset(k.data(), fill, 32);
  return k;
}

// Appends raw bytes to a label, which lets a test spell out a binary index or device id after the
// text, zero bytes included.
Bytes cat(std::string_view text, std::initializer_list<uint8_t> tail) {
  Bytes b = to_bytes(text);
  b.insert(b.end(), tail);
  return b;
}

TEST(KeysTest, VaultSubkeysHashTheirLabelAndBigEndianIndex) {
  const Key32 vk = key_of(7);
  // The index is four bytes, highest first: 36 characters of label and 4 of index make the 40
  // checked below. Little-endian would give {1, 0, 0, 0}.
  const Bytes input = cat("orvane/v1/vault-subkey/device-state/", {0, 0, 0, 1});
  ASSERT_EQ(input.size(), 40u);
  const auto want = crypto::blake3_keyed(vk.span(), input);
  EXPECT_EQ(ByteView(device_state_file_key(vk, 1)).size(), 32u);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), device_state_file_key(vk, 1).data()));
  EXPECT_FALSE(device_state_file_key(vk, 0) == device_state_file_key(vk, 1));
  // Same index, different label: the two kinds of state file must not share a key.
  EXPECT_FALSE(device_state_file_key(vk, 0) == account_state_file_key(vk, 0));
  const auto acct = crypto::blake3_keyed(vk.span(), cat("orvane/v1/vault-subkey/account-state/", {0, 0, 1, 0}));
  EXPECT_TRUE(std::equal(acct.begin(), acct.end(), account_state_file_key(vk, 256).data()));
  const auto burner = crypto::blake3_keyed(vk.span(), to_bytes("orvane/v1/vault-subkey/burner-device-id"));
  EXPECT_TRUE(std::equal(burner.begin(), burner.end(), burner_device_id_key(vk).data()));
}

TEST(KeysTest, HkdfDerivations) {
  const Key32 seed = key_of(0x33);
  struct Case {
    const char* why;
    Key32 got;
    std::string_view salt;
    Bytes info;
  };
  // Each got comes from the function under test, while salt and info are spelled out by hand for
  // the direct HKDF call in the loop. The transport key has a salt of its own and takes all 16
  // bytes of the device id, trailing zeros included.
  Case cases[] = {
      {"seed-wrap key", seed_wrap_key(seed).value(), "orvane/v1", to_bytes("vault-key-wrap")},
      {"identity 256 is big-endian", derive_identity_seed(seed, 256).value(), "orvane/v1",
       cat("identity/", {0, 0, 1, 0})},
      {"transport key", derive_transport_key(seed, std::array<uint8_t, 16>{1, 2, 3}).value(), "orvane/v1/identity",
       cat("quic/", {1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto want = crypto::hkdf_sha256(as_bytes(c.salt), seed, c.info, 32).value();
    EXPECT_TRUE(constant_time_equal(want.span(), ByteView(c.got)));
  }
  EXPECT_FALSE(derive_identity_seed(seed, 0).value() == derive_identity_seed(seed, 1).value());
  // One endpoint key per identity and device: a second device gets another.
  EXPECT_TRUE(derive_transport_key(seed, {1}).value() == derive_transport_key(seed, {1}).value());
  EXPECT_FALSE(derive_transport_key(seed, {1}).value() == derive_transport_key(seed, {2}).value());
}

TEST(KeysTest, IdentitySeedOnMainAndLinkedDevices) {
  const VaultSecret main_secret = MasterSeed{key_of(1)};
  EXPECT_TRUE(identity_seed(main_secret, 5).value() == derive_identity_seed(key_of(1), 5).value());
  // Index 2 is entered twice and index 1 left out, for one lookup with two matches and one with
  // none. A linked device holds no master seed, so a missing index cannot be derived instead.
  IdentitySeeds seeds;
  seeds.push_back({0, key_of(0xa)});
  seeds.push_back({2, key_of(0xb)});
  seeds.push_back({2, key_of(0xc)});
  const VaultSecret linked = std::move(seeds);
  EXPECT_TRUE(identity_seed(linked, 2).value() == key_of(0xb));  // the first entry wins
  EXPECT_EQ(identity_seed(linked, 1).error(), CryptoError::kDerive);
}

TEST(KeysTest, KeyBackupIsBoundToTheMainIdentity) {
  const Bytes export_key(64, 9);
  const std::array<uint8_t, 32> main_id{1}, other_id{2};
  KeyBackup b = seal_key_backup(export_key, main_id, key_of(0x55)).value();
  EXPECT_TRUE(open_key_backup(export_key, main_id, b).value() == key_of(0x55));
  // The identity enters as associated data, so another one fails authentication even under the
  // right export key.
  EXPECT_EQ(open_key_backup(export_key, other_id, b).error(), CryptoError::kBoxOrBackup);
  EXPECT_EQ(open_key_backup(Bytes(64, 8), main_id, b).error(), CryptoError::kBoxOrBackup);
  // AAD is the label followed by the identity key.
  Bytes aad = to_bytes("orvane/v1/key-backup");
  append(aad, main_id);
  const Key32 k = key_backup_key(export_key).value();
  // Opening with the raw cipher pins the stored format: the 48 bytes are the 32-byte seed and a
  // 16-byte tag.
  auto plain = crypto::xchacha20poly1305_open(k, b.nonce, aad, b.ciphertext);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, Bytes(32, 0x55));
}

TEST(KeysTest, SealedBox) {
  const crypto::X25519SecretKey secret = crypto::x25519_generate().value();
  const crypto::X25519PublicKey pub = crypto::x25519_public_key(secret);
  Bytes box = seal_box(pub, as_bytes("aad"), as_bytes("hello")).value();
  // 32 bytes of ephemeral key and 24 of nonce make 56; 5 of text and 16 of tag bring it to 77.
  ASSERT_EQ(box.size(), 56u + 5u + 16u);
  auto opened = open_sealed_box(secret, as_bytes("aad"), box);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), to_bytes("hello"));

  const crypto::X25519SecretKey other = crypto::x25519_generate().value();
  struct Case {
    const char* why;
    Bytes input;
    std::string_view aad;
    const crypto::X25519SecretKey* key;
  };
  // Each row changes one thing against the call that opened above. 55 bytes cut into the nonce; 56
  // hold the key and nonce in full but leave an empty ciphertext with no tag to check.
  const Case cases[] = {
      {"55 bytes", Bytes(box.begin(), box.begin() + 55), "aad", &secret},
      {"56 bytes: no tag", Bytes(box.begin(), box.begin() + 56), "aad", &secret},
      {"other associated data", box, "aab", &secret},
      {"other recipient", box, "aad", &other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(open_sealed_box(*c.key, as_bytes(c.aad), c.input).error(), CryptoError::kOpenBox);
  }
}

}  // namespace
}  // namespace orv::storage
