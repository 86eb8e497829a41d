// The vault: "vault.bin" holds the account's root secret sealed under a
// random vault key, which is stored wrapped under a key stretched from the
// password with Argon2id; "vault.key.seed" (main device only) holds the same
// vault key wrapped under a key from the master seed, so the recovery phrase
// can re-key the vault.
//
// "vault.bin" layout (integers little-endian):
//   0   4   magic "ORVN"
//   4   1   kind 1
//   5   1   format version 1
//   6   4   memory_kib u32
//   10  4   time_cost u32
//   14  4   lanes u32
//   18  16  salt of the password key, fresh per full write
//   34  24  nonce of the wrapped vault key
//   58  48  wrapped vault key (32 bytes + tag)
//   106 24  nonce of the sealed record
//   130 n+16 sealed VaultRecord
// Both ciphertexts take bytes 0-33 (the header) as associated data, so the
// Argon2id parameters and the salt cannot be changed without both failing.
//
// "vault.key.seed" (72 bytes): nonce (24) | wrapped vault key (48), under
// the seed-wrap key, associated data "orvane/v1/vault-key/seed-wrap".
//
// A key that does not open an AEAD looks the same as bytes that changed
// under it, so two copies let a damaged file be told from a wrong password
// or phrase: "vault.key.copy" holds bytes 0-105 of "vault.bin" (header, key
// nonce, wrapped key) as last written whole, "vault.key.seed.copy" the 72
// bytes of "vault.key.seed". When a key does not open a file, a copy that
// differs from it is tried: if the key opens the copy and the vault key it
// gives opens the record, the key was right and the file is Damaged;
// anything else (no copy, a stale or damaged one) leaves WrongKey. So a
// wrong key is never reported as damage, and the copies need not be kept in
// step with the files: each is written after its file, and a failed write
// is ignored (an open by the right password writes a missing one again).
// The copy of the wrapped key is removed before "vault.bin" is rewritten
// whole, since a copy left from an earlier password would open the vault
// under it.
//
// Every function is a plain blocking call over whole files (no state, no
// locks); the engine runs the ones that stretch a password on blocking
// workers (vault_jobs.h). Secrets in memory are wiped on every exit path.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/fs/fs.h"
#include "core/records/engine_error.h"
#include "core/storage/file_names.h"
#include "core/storage/sealed_file.h"
#include "core/storage/vault_error.h"

namespace orv::storage {

inline constexpr size_t kVaultHeaderSize = 34;
// kVaultKeyPartSize: the header, the key nonce and the wrapped key.
inline constexpr size_t kVaultKeyPartSize = 106;
inline constexpr size_t kVaultRecordOffset = 130;
inline constexpr size_t kVaultMinSize = 146;
inline constexpr size_t kSeedFileSize = 72;
inline constexpr std::string_view kSeedWrapAad = "orvane/v1/vault-key/seed-wrap";

// VaultKdfParams are the Argon2id parameters kept in the header. Accepted:
// memory_kib 8..=1,048,576, time_cost 1..=16, lanes 1..=8, and memory_kib at
// least 8 x lanes.
struct VaultKdfParams {
  uint32_t memory_kib = 65536;
  uint32_t time_cost = 3;
  uint32_t lanes = 1;
  bool valid() const;
  bool operator==(const VaultKdfParams&) const = default;
};

// VaultRecord secrets: a main device holds the master seed, a linked device
// the seeds of the identities it was given.
struct MasterSeed {
  Key32 seed;
};
struct IdentitySeed {
  uint32_t index = 0;
  Key32 seed;
};
using IdentitySeeds = std::vector<IdentitySeed>;
using VaultSecret = std::variant<MasterSeed, IdentitySeeds>;

// VaultRecord, the sealed plaintext: a versioned record (0x01, then):
//   secret enum {0 MasterSeed: bytes (32 when written);
//                1 IdentitySeeds: seq {index u32, seed [32]}}
//   account_name text (account-name rule) | device_id [16]
//   identity_indexes seq u32 (ascending) | active_identity u32 |
//   relay_registered bool
// Move-only: the secret is wiped when the record is dropped.
struct VaultRecord {
  VaultSecret secret = MasterSeed{};
  std::string account_name;
  std::array<uint8_t, 16> device_id{};
  std::vector<uint32_t> identity_indexes;
  uint32_t active_identity = 0;
  bool relay_registered = false;

  VaultRecord clone() const;
  bool is_linked() const { return std::holds_alternative<IdentitySeeds>(secret); }
  // same_as compares every field (seeds in constant time), for tests.
  bool same_as(const VaultRecord& o) const;
};

// encode_vault_record is the versioned encoding, in a buffer wiped on drop.
SecretBuffer encode_vault_record(const VaultRecord& record);
// decode_vault_record: every failure is Damaged, including a record version
// other than 1 and a master seed that is not 32 bytes.
VaultResult<VaultRecord> decode_vault_record(ByteView plaintext);

// VaultHeader is the validated first 34 bytes of "vault.bin".
struct VaultHeader {
  std::array<uint8_t, kVaultHeaderSize> bytes{};
  VaultKdfParams params() const;
  ByteView salt() const { return ByteView(bytes).subspan(18, 16); }
};

// OpenedVault is what an open gives: the vault key and the record.
struct OpenedVault {
  Key32 vault_key;
  VaultRecord record;
};

// derive_vault_kek stretches the password: parameters out of range are
// Damaged (they came from a header) and no stretching is attempted; an
// Argon2id failure is KdfFailed.
VaultResult<Key32> derive_vault_kek(std::string_view password, ByteView salt, const VaultKdfParams& params);

// create_vault makes a new vault with a fresh vault key and returns the key.
// For a master-seed record it writes "vault.key.seed" first, then
// "vault.bin" (each followed by its copy); a failure of the second removes
// the first and its copy.
// EmptyPassword first, then Exists when "vault.bin" is there (the folder is
// left untouched), Io when vault_file_present refuses; creates dir and its
// parents.
VaultResult<Key32> create_vault(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                                const VaultKdfParams& params, const VaultRecord& record);
// write_vault writes a complete "vault.bin": fresh salt and nonces. The
// copy of the old wrapped key is removed first (a failure is Io and
// nothing is written); the new one is copied after the file has landed.
VaultResult<void> write_vault(fs::FileSystem& fs, const std::string& dir, std::string_view password,
                              const VaultKdfParams& params, const Key32& vault_key, const VaultRecord& record);
// open_vault_with_password: Missing, Damaged, UnsupportedVersion(v), WrongKey
// for a password that does not open the wrapped key. Damaged too when the
// password opens "vault.key.copy" and the record under it: then the header
// or the wrapped key in "vault.bin" changed, and the password is right.
// Once the password opened the file whole, a copy that is missing (a vault
// made before the copies existed, or a copy write that failed) or differs is
// written from the bytes that just proved right; so is a main device's
// missing "vault.key.seed.copy" when "vault.key.seed" opens to the same
// vault key. A failure there is ignored, as for every copy. Since it writes
// a copy of the file as read, the caller keeps it from running beside a
// password change (the engine holds its session lock for both), or a copy
// of the password being replaced could land after the new file.
VaultResult<OpenedVault> open_vault_with_password(fs::FileSystem& fs, const std::string& dir,
                                                  std::string_view password);
// open_vault_with_seed opens through "vault.key.seed": a file of any length
// but 72 bytes is Damaged, a key that does not open it WrongKey, unless the
// key opens "vault.key.seed.copy" and the record under the vault key in
// it: then the seed file is Damaged.
VaultResult<OpenedVault> open_vault_with_seed(fs::FileSystem& fs, const std::string& dir,
                                              const Key32& seed_wrap_key);
// decrypt_vault_body opens the sealed record; any failure is Damaged.
VaultResult<VaultRecord> decrypt_vault_body(const Key32& vault_key, const VaultHeader& header, ByteView nonce,
                                            ByteView ciphertext);
// read_vault_file returns the header's parameters after the header checks.
VaultResult<VaultKdfParams> read_vault_file(fs::FileSystem& fs, const std::string& dir);
// rewrite_vault_body replaces the record and keeps the first 106 bytes; a
// key that does not open the existing record is WrongKey and nothing is
// written.
VaultResult<void> rewrite_vault_body(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                                     const VaultRecord& record);
// change_vault_password rewraps the same vault key and record under the new
// password with the file's parameters and a new salt.
VaultResult<void> change_vault_password(fs::FileSystem& fs, const std::string& dir, std::string_view old_password,
                                        std::string_view new_password);
// reset_vault_password opens through the seed file and rewraps under the new
// password.
VaultResult<OpenedVault> reset_vault_password(fs::FileSystem& fs, const std::string& dir,
                                              const Key32& seed_wrap_key, std::string_view new_password);
// write_seed_wrapped_key writes "vault.key.seed", then its copy.
VaultResult<void> write_seed_wrapped_key(fs::FileSystem& fs, const std::string& dir, const Key32& seed_wrap_key,
                                         const Key32& vault_key);

// vault_file_present reports whether "vault.bin" exists as a regular file.
// A symbolic link (reads would follow it) or a special file at any vault
// file name is Io, and so is metadata that cannot be read; the open
// functions above refuse the same before they read. A folder counts as
// absent.
VaultResult<bool> vault_file_present(fs::FileSystem& fs, const std::string& dir);
// has_vault_file / has_seed_file: the file exists as a regular file (a link
// or a folder counts as absent, and so does any error reading metadata).
bool has_vault_file(fs::FileSystem& fs, const std::string& dir);
bool has_seed_file(fs::FileSystem& fs, const std::string& dir);
// is_linked_device: with an unlocked record, whether it holds identity seeds;
// without one, whether "vault.bin" exists and "vault.key.seed" does not.
bool is_linked_device(fs::FileSystem& fs, const std::string& dir, const VaultRecord* unlocked);
// require_main_device refuses a linked device with NotOnLinkedDevice.
Result<void, records::EngineError> require_main_device(fs::FileSystem& fs, const std::string& dir,
                                                       const VaultRecord* unlocked);

// is_valid_account_name is the account-name rule: 3 to 24 bytes of a-z, 0-9,
// "_" and ".".
bool is_valid_account_name(std::string_view name);

}  // namespace orv::storage
