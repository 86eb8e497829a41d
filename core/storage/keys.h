// Key derivations under the vault key and the master seed, the key backup,
// and the sealed box (public-key encryption to an X25519 key).
//
// All functions are pure computations over their arguments (plus the random
// source for sealing): no state, no files, any thread. Intermediate key
// material is wiped; a failed derivation returns no partial key.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/aead.h"
#include "core/crypto/x25519.h"
#include "core/storage/vault.h"

namespace orv::storage {

// CryptoError is the one-byte failure kind of these functions.
enum class CryptoError : uint8_t {
  kDerive = 1,      // an HKDF expansion failed, or a linked device lacks the asked identity
  kOpenBox = 2,     // a sealed box is shorter than 56 bytes or does not authenticate
  kBoxOrBackup = 3, // sealing a box failed, or a key backup does not open or is not 32 bytes
  kSealBackup = 4,  // the key-backup key or the backup's sealing failed
};

template <typename T>
using CryptoResult = Result<T, CryptoError>;

// hkdf_sha256_32 is HKDF-SHA256 extract-then-expand to 32 bytes.
CryptoResult<Key32> hkdf_sha256_32(ByteView salt, ByteView ikm, ByteView info);

// vault_subkey is BLAKE3 keyed by the vault key over
// "orvane/v1/vault-subkey/" followed by name.
Key32 vault_subkey(const Key32& vault_key, ByteView name);
// device_state_file_key is the subkey "device-state/" + index (u32 big-endian).
Key32 device_state_file_key(const Key32& vault_key, uint32_t index);
// account_state_file_key is the subkey "account-state/" + index (u32 big-endian).
Key32 account_state_file_key(const Key32& vault_key, uint32_t index);
// burner_device_id_key is the subkey "burner-device-id".
Key32 burner_device_id_key(const Key32& vault_key);

// seed_wrap_key wraps the vault key in "vault.key.seed".
CryptoResult<Key32> seed_wrap_key(const Key32& master_seed);
// derive_identity_seed is identity N's seed on a device holding the master seed.
CryptoResult<Key32> derive_identity_seed(const Key32& master_seed, uint32_t index);
// identity_seed looks the seed up on a linked device (first entry with the
// index; none is kDerive) or derives it from the master seed.
CryptoResult<Key32> identity_seed(const VaultSecret& secret, uint32_t index);
// derive_transport_key is the peer-to-peer endpoint's secret key for one
// identity on one device.
CryptoResult<Key32> derive_transport_key(const Key32& identity_seed, const std::array<uint8_t, 16>& device_id);

// KeyBackup is the master seed sealed under the password login's export
// key; the relay keeps it for the account.
struct KeyBackup {
  crypto::XNonce nonce{};
  std::array<uint8_t, 48> ciphertext{};
  bool operator==(const KeyBackup&) const = default;
};

CryptoResult<Key32> key_backup_key(ByteView export_key);
// seal_key_backup binds the backup to the main identity's public key through
// the associated data, so it cannot be moved to another account.
CryptoResult<KeyBackup> seal_key_backup(ByteView export_key, const std::array<uint8_t, 32>& main_identity,
                                        const Key32& master_seed);
CryptoResult<Key32> open_key_backup(ByteView export_key, const std::array<uint8_t, 32>& main_identity,
                                    const KeyBackup& backup);

// Sealed box: ephemeral public key (32) | nonce (24) | ciphertext and tag.
// The associated data is the caller's and not part of the output.
inline constexpr size_t kSealedBoxMin = 56;
CryptoResult<Key32> sealed_box_key(const Key32& shared, const crypto::X25519PublicKey& ephemeral,
                                   const crypto::X25519PublicKey& recipient);
CryptoResult<Bytes> seal_box(const crypto::X25519PublicKey& recipient, ByteView aad, ByteView plaintext);
// open_sealed_box opens with the recipient's own X25519 secret key (the
// identity's key set is not needed for anything else).
CryptoResult<SecretBuffer> open_sealed_box(const crypto::X25519SecretKey& own_secret, ByteView aad,
                                           ByteView box);

}  // namespace orv::storage
