// The names of this installation's account files in the data folder, kept in
// one place: the writers, the readers, the removal of one identity's files
// and the wipe of the whole account all take them from here, so a file that
// one of them forgets cannot survive a wipe or be read under a stale name.
//
//   vault.bin              the sealed vault (vault.h)
//   vault.key.seed         the vault key under the seed-wrap key (main device)
//   vault.key.protected    reserved; shredded by the wipe like the others
//   vault.key.copy         a copy of the first 106 bytes of "vault.bin" as
//                          last written whole, and
//   vault.key.seed.copy    a copy of "vault.key.seed": what tells a damaged
//                          file from a wrong password or phrase (vault.h)
//   vault.phrase           a new account's recovery phrase until the user
//                          confirms having saved it (state_files.h)
//   vault.next             the seed-wrap key under a new password while a
//                          password change is not settled (the engine's
//                          lifecycle/internal/lifecycle_util.h)
//   vault.revoked          not sealed: the relay refused this device as
//                          revoked (state_files.h)
//   vault.pwversion        the version of the account's password record this
//                          device last knew (the engine's lifecycle)
//   device-{N}.bin         identity N's Olm account on this device
//   identity-{N}.state     identity N's local account state
//   identity-{N}.db        identity N's store, with SQLite's "-journal",
//                          "-wal" and "-shm" siblings
//   blob-*                 cached blobs
// N is the identity index in decimal without leading zeros.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orv::storage {

inline constexpr std::string_view kVaultFile = "vault.bin";
inline constexpr std::string_view kSeedFile = "vault.key.seed";
inline constexpr std::string_view kProtectedKeyFile = "vault.key.protected";
inline constexpr std::string_view kPendingPhraseFile = "vault.phrase";
inline constexpr std::string_view kPendingVaultFile = "vault.next";
inline constexpr std::string_view kRevokedMarkFile = "vault.revoked";
inline constexpr std::string_view kPasswordVersionFile = "vault.pwversion";
inline constexpr std::string_view kVaultKeyCopyFile = "vault.key.copy";
inline constexpr std::string_view kSeedCopyFile = "vault.key.seed.copy";

// kVaultFileNames are the names the vault itself reads and writes; a link or
// anything but a regular file at one of them is a storage error.
inline constexpr std::array<std::string_view, 5> kVaultFileNames = {kVaultFile, kSeedFile, kProtectedKeyFile,
                                                                    kVaultKeyCopyFile, kSeedCopyFile};

// kAccountFilePrefixes: every entry whose name starts with one of these
// belongs to the account and goes in a wipe.
inline constexpr std::array<std::string_view, 4> kAccountFilePrefixes = {"vault.", "device-", "identity-",
                                                                         "blob-"};

// kStoreSiblingSuffixes are the files SQLite keeps beside a database.
inline constexpr std::array<std::string_view, 3> kStoreSiblingSuffixes = {"-journal", "-wal", "-shm"};

// device_state_file_name is "device-{index}.bin".
inline std::string device_state_file_name(uint32_t index) { return "device-" + std::to_string(index) + ".bin"; }
// account_state_file_name is "identity-{index}.state".
inline std::string account_state_file_name(uint32_t index) {
  return "identity-" + std::to_string(index) + ".state";
}
// store_file_name is "identity-{index}.db".
inline std::string store_file_name(uint32_t index) { return "identity-" + std::to_string(index) + ".db"; }

}  // namespace orv::storage
