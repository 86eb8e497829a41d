/*
 * Derives the storage keys and seals or opens the two formats built on them, the key backup and
 * the sealed box. Subkeys of the vault key come from keyed BLAKE3 over a prefixed name; the
 * identity seeds and the transport, wrap, backup and box keys come from HKDF-SHA-256. Fixed labels
 * keep the uses apart, so changing one changes the derived key and leaves existing data
 * unreadable. Sealing and opening must agree on labels, associated data and offsets.
 */
#include "core/storage/keys.h"

#include <cstring>

#include "core/crypto/blake3.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace orv::storage {
namespace {

constexpr std::string_view kSubkeyPrefix = "orvane/v1/vault-subkey/";
constexpr std::string_view kBackupLabel = "orvane/v1/key-backup";
constexpr std::string_view kSealedBoxInfo = "orvane/v1/sealed-box";
// The transport tag names the peer-to-peer transport; it is fixed and the
// same on every installation.
constexpr std::string_view kTransportTag = "quic/";

// Inputs are built in fixed arrays: they are short and of known length.
template <size_t N>
std::array<uint8_t, N> text_then(std::string_view text, ByteView tail) {
  // N must be at least the two lengths together, as the copies are unchecked: "identity/" with a
  // 4-byte index needs 9 + 4 = 13. Bytes left over stay zero.
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), text.data(), text.size());
  if (!tail.empty()) std::memcpy(out.data() + text.size(), tail.data(), tail.size());
  return out;
}

// Big-endian whatever the host order, so 258 becomes 00 00 01 02 and the derived keys match across
// machines.
std::array<uint8_t, 4> be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

// Name and index share a 32-byte buffer, so a name may have at most 28 bytes. Only the used part
// is hashed: "device-state/" gives 13 + 4 = 17 bytes.
Key32 indexed_subkey(const Key32& vault_key, std::string_view name, uint32_t index) {
  std::array<uint8_t, 32> n{};
  std::memcpy(n.data(), name.data(), name.size());
  const auto i = be32(index);
  std::memcpy(n.data() + name.size(), i.data(), 4);
  return vault_subkey(vault_key, ByteView(n).first(name.size() + 4));
}

std::array<uint8_t, 52> backup_aad(const std::array<uint8_t, 32>& main_identity) {
  return text_then<52>(kBackupLabel, main_identity);
}

}  // namespace

CryptoResult<Key32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info) {
  auto out = crypto::hkdf_sha256(salt, ikm, info, 32);
  if (!out || out->size() != 32) return Err(CryptoError::kDerive);
  return Key32::from(out->span());
}

Key32 vault_subkey(const Key32& vault_key, ByteView name) {
  // The prefixed name is the message and the vault key is the BLAKE3 key, so distinct names give
  // unrelated subkeys.
  SecretBuffer input(kSubkeyPrefix.size() + name.size());
  std::memcpy(input.data(), kSubkeyPrefix.data(), kSubkeyPrefix.size());
  if (!name.empty()) std::memcpy(input.data() + kSubkeyPrefix.size(), name.data(), name.size());
  Key32 out;
  crypto::blake3_keyed(vault_key.span(), input.span(), out.span());
  return out;
}

Key32 device_state_file_key(const Key32& vault_key, uint32_t index) {
  return indexed_subkey(vault_key, "device-state/", index);
}
Key32 account_state_file_key(const Key32& vault_key, uint32_t index) {
  return indexed_subkey(vault_key, "account-state/", index);
}
Key32 burner_device_id_key(const Key32& vault_key) {
  return vault_subkey(vault_key, as_bytes("burner-device-id"));
}

CryptoResult<Key32> seed_wrap_key(const Key32& master_seed) {
  return hkdf_sha256_32(as_bytes("orvane/v1"), master_seed, as_bytes("vault-key-wrap"));
}

CryptoResult<Key32> derive_identity_seed(const Key32& master_seed, uint32_t index) {
  const auto info = text_then<13>("identity/", be32(index));
  return hkdf_sha256_32(as_bytes("orvane/v1"), master_seed, info);
}

CryptoResult<Key32> identity_seed(const VaultSecret& secret, uint32_t index) {
  if (const auto* master = std::get_if<MasterSeed>(&secret)) return derive_identity_seed(master->seed, index);
  // Without the master seed nothing can be derived, so only an index in the list succeeds; any
  // other ends in kDerive.
  for (const IdentitySeed& e : std::get<IdentitySeeds>(secret)) {
    if (e.index == index) return e.seed.clone();
  }
  return Err(CryptoError::kDerive);
}

CryptoResult<Key32> derive_transport_key(const Key32& seed, const std::array<uint8_t, 16>& device_id) {
  const auto info = text_then<21>(kTransportTag, device_id);
  return hkdf_sha256_32(as_bytes("orvane/v1/identity"), seed, info);
}

CryptoResult<Key32> key_backup_key(ByteView export_key) {
  auto k = hkdf_sha256_32(as_bytes(kBackupLabel), export_key, as_bytes("seed"));
  if (!k) return Err(CryptoError::kSealBackup);
  return std::move(k).value();
}

CryptoResult<KeyBackup> seal_key_backup(ByteView export_key, const std::array<uint8_t, 32>& main_identity,
                                        const Key32& master_seed) {
  Key32 key = ORV_TRY(key_backup_key(export_key));
  // The main identity is authenticated but not written to the result, so the opener must supply
  // the same one.
  auto sealed = seal_with_key(key, backup_aad(main_identity), master_seed);
  // 32 seed bytes plus the 16-byte tag make 48, the fixed size copied below.
  if (!sealed || sealed->ciphertext.size() != 48) return Err(CryptoError::kSealBackup);
  KeyBackup out;
  out.nonce = sealed->nonce;
  std::memcpy(out.ciphertext.data(), sealed->ciphertext.data(), 48);
  return out;
}

CryptoResult<Key32> open_key_backup(ByteView export_key, const std::array<uint8_t, 32>& main_identity,
                                    const KeyBackup& backup) {
  auto key = key_backup_key(export_key);
  // Replaces the sealing error, so a failed derivation looks the same as a failed opening.
  if (!key) return Err(CryptoError::kBoxOrBackup);
  auto plain = open_with_key(*key, backup.nonce, backup_aad(main_identity), backup.ciphertext,
                             VaultError::wrong_key());
  if (!plain || plain->size() != 32) return Err(CryptoError::kBoxOrBackup);
  return Key32::from(plain->span());
}

CryptoResult<Key32> sealed_box_key(const Key32& shared, const crypto::X25519PublicKey& ephemeral,
                                   const crypto::X25519PublicKey& recipient) {
  // The 20 label bytes and the two public keys at offsets 20 and 52 fill all 84, so no byte stays
  // uninitialized. Including both keys ties the result to this ephemeral key and this recipient.
  std::array<uint8_t, 84> info;
  std::memcpy(info.data(), kSealedBoxInfo.data(), 20);
  std::memcpy(info.data() + 20, ephemeral.data(), 32);
  std::memcpy(info.data() + 52, recipient.data(), 32);
  // An empty salt is HKDF's all-zero salt.
  auto k = hkdf_sha256_32({}, shared, info);
  if (!k) return Err(CryptoError::kBoxOrBackup);
  return std::move(k).value();
}

CryptoResult<Bytes> seal_box(const crypto::X25519PublicKey& recipient, ByteView aad, ByteView plaintext) {
  // Each box gets a fresh ephemeral pair whose secret is not returned, so opening takes the
  // recipient's secret.
  auto eph = crypto::random_secret<32>();
  auto nonce = crypto::random_array<24>();
  if (!eph || !nonce) return Err(CryptoError::kBoxOrBackup);
  const crypto::X25519PublicKey eph_public = crypto::x25519_public_key(*eph);
  auto shared = crypto::x25519(*eph, recipient);
  if (!shared) return Err(CryptoError::kBoxOrBackup);
  Key32 key = ORV_TRY(sealed_box_key(*shared, eph_public, recipient));
  Bytes out;
  out.reserve(kSealedBoxMin + plaintext.size() + crypto::kAeadTagSize);
  append(out, eph_public);
  append(out, *nonce);
  // This is 56, after the 32-byte key and 24-byte nonce. A 5-byte plaintext gives a box of 56 + 5
  // + 16 = 77 bytes.
  const size_t at = out.size();
  out.resize(at + plaintext.size() + crypto::kAeadTagSize);
  if (!crypto::xchacha20poly1305_seal_to(key, *nonce, aad, plaintext, std::span<uint8_t>(out).subspan(at))) {
    return Err(CryptoError::kBoxOrBackup);
  }
  return out;
}

CryptoResult<SecretBuffer> open_sealed_box(const crypto::X25519SecretKey& own_secret, ByteView aad,
                                           ByteView box) {
  // Has to come before the fixed-offset reads below.
  if (box.size() < kSealedBoxMin) return Err(CryptoError::kOpenBox);
  crypto::X25519PublicKey eph;
  std::memcpy(eph.data(), box.data(), 32);
  auto shared = crypto::x25519(own_secret, eph);
  if (!shared) return Err(CryptoError::kOpenBox);
  // X25519 gives both sides the same shared secret, and the own public key is recomputed as the
  // recipient, so this matches the key used in seal_box.
  Key32 key = ORV_TRY(sealed_box_key(*shared, eph, crypto::x25519_public_key(own_secret)));
  auto plain = open_with_key(key, box.subspan(32, 24), aad, box.subspan(56), VaultError::damaged());
  if (!plain) return Err(CryptoError::kOpenBox);
  return std::move(plain).value();
}

}  // namespace orv::storage
