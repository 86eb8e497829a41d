// Sealed small files, the atomic whole-file write, shredding and the wipe of
// the engine data directory.
//
// Sealed-file layout (offsets in bytes):
//   0  4   magic "ORVN"
//   4  1   kind byte (1 vault.bin, 2 device state, 4 account state,
//          5 pending recovery phrase, 6 known password version)
//   5  1   version, 1
//   6  24  nonce, fresh per write
//   30 n+16 XChaCha20-Poly1305 ciphertext and tag; associated data = bytes 0-5
//
// Every function is synchronous and blocking, keeps no state and takes no
// lock; any thread may call it. All file access goes through the FileSystem
// given, so tests can fail a chosen step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/aead.h"
#include "core/fs/fs.h"
#include "core/storage/vault_error.h"

namespace orv::storage {

using Key32 = SecretArray<32>;
template <typename T>
using VaultResult = Result<T, VaultError>;

inline constexpr std::string_view kMagic = "ORVN";
inline constexpr uint8_t kFormatVersion = 1;
inline constexpr uint8_t kKindVault = 1;
inline constexpr uint8_t kKindDeviceState = 2;
inline constexpr uint8_t kKindAccountState = 4;
inline constexpr uint8_t kKindPendingPhrase = 5;
inline constexpr uint8_t kKindPasswordVersion = 6;
inline constexpr size_t kSealedHeaderSize = 6;
inline constexpr size_t kSealedMinSize = 30;
// kMaxSmallFile caps whole-file reads of this layer; a larger file is an I/O
// failure (EFBIG), never a huge allocation.
inline constexpr size_t kMaxSmallFile = 64u << 20;

// join_path is dir + "/" + name.
std::string join_path(std::string_view dir, std::string_view name);

// Sealed is a nonce and a ciphertext with its tag appended.
struct Sealed {
  crypto::XNonce nonce{};
  Bytes ciphertext;
};

// seal_with_key encrypts under key with a fresh nonce; RandomFailed when the
// source fails.
VaultResult<Sealed> seal_with_key(const Key32& key, ByteView aad, ByteView plaintext);

// open_with_key decrypts; any failure (short input, wrong key, altered
// bytes) is the error the caller names.
VaultResult<SecretBuffer> open_with_key(const Key32& key, ByteView nonce, ByteView aad, ByteView ciphertext,
                                        VaultError on_failure);

// write_file_atomic (call it qualified: fs:: has one of its own, found by
// argument lookup) writes bytes through the ".tmp" sibling, flushes, renames
// over path and flushes the folder (its failure ignored). A failure leaves
// the target as it was; Missing or Io by vault_file_error_kind.
VaultResult<void> write_file_atomic(fs::FileSystem& fs, const std::string& path, ByteView bytes);

// read_file_or_missing reads a whole file: Missing when absent, else Io.
VaultResult<Bytes> read_file_or_missing(fs::FileSystem& fs, const std::string& path);

// write_sealed_file seals plaintext as the given kind and writes it
// atomically (plaintext length + 46 bytes).
VaultResult<void> write_sealed_file(fs::FileSystem& fs, const std::string& path, uint8_t kind,
                                    const Key32& key, ByteView plaintext);

// read_sealed_file reads and opens a sealed file of the expected kind:
// shorter than 30 bytes, another magic or kind, or contents that do not
// open are Damaged; a version byte other than 1 is UnsupportedVersion.
VaultResult<SecretBuffer> read_sealed_file(fs::FileSystem& fs, const std::string& path, uint8_t kind,
                                           const Key32& key);

// shred_file overwrites a regular file with zeros over its whole length,
// flushes it and deletes it. An absent file is success; a symbolic link is
// removed itself and what it points to is never touched.
VaultResult<void> shred_file(fs::FileSystem& fs, const std::string& path);

// wipe_vault_files destroys this installation's copy of the account in dir:
// first "vault.key.copy" is shredded and the wrapped vault key inside
// "vault.bin" overwritten with random bytes, then "vault.key.protected",
// "vault.key.seed" and "vault.key.seed.copy" are shredded, then
// every entry named "vault.*", "device-*", "identity-*" or "blob-*"
// (file_names.h). Folders are left alone; a symbolic link at any of these
// names is removed and its target left as it is. It never stops early and
// returns the first failure it met. A missing dir is success.
VaultResult<void> wipe_vault_files(fs::FileSystem& fs, const std::string& dir);

// remove_identity_files deletes identity n's device state, account state and
// database, with the database's "-journal", "-wal" and "-shm" siblings, so a
// later identity with the same index cannot read stale rows back. Every
// failure, a missing file included, is ignored.
void remove_identity_files(fs::FileSystem& fs, const std::string& dir, uint32_t n);

}  // namespace orv::storage
