// VaultError: the error of every vault and small sealed-file function, and
// its conversion to the EngineError a user sees.
#pragma once

#include <cstdint>
#include <string>

#include "core/fs/fs.h"
#include "core/records/engine_error.h"

namespace orv::storage {

// VaultErrorKind values are fixed numbers; the detail byte of Missing and Io
// holds the I/O error number, and of UnsupportedVersion the version byte.
enum class VaultErrorKind : uint8_t {
  kMissing = 0,             // a file the operation reads or writes is absent
  kExists = 1,              // a vault is created while "vault.bin" exists
  kWrongKey = 2,            // a password, seed-wrap or vault key does not open the vault
  kDamaged = 3,             // too short, wrong magic or kind, out-of-range values, does not open or decode
  kUnsupportedVersion = 4,  // a format version byte other than 1
  kEmptyPassword = 5,       // the new password of a create, change or reset is empty
  kIo = 6,                  // any other I/O failure
  kKdfFailed = 7,           // Argon2id itself failed
  kRandomFailed = 8,        // the system random source failed
};

struct VaultError {
  VaultErrorKind kind = VaultErrorKind::kDamaged;
  uint8_t detail = 0;

  static constexpr VaultError missing(uint8_t io = 0) { return {VaultErrorKind::kMissing, io}; }
  static constexpr VaultError exists() { return {VaultErrorKind::kExists, 0}; }
  static constexpr VaultError wrong_key() { return {VaultErrorKind::kWrongKey, 0}; }
  static constexpr VaultError damaged() { return {VaultErrorKind::kDamaged, 0}; }
  static constexpr VaultError unsupported_version(uint8_t v) {
    return {VaultErrorKind::kUnsupportedVersion, v};
  }
  static constexpr VaultError empty_password() { return {VaultErrorKind::kEmptyPassword, 0}; }
  static constexpr VaultError io(uint8_t code) { return {VaultErrorKind::kIo, code}; }
  static constexpr VaultError kdf_failed() { return {VaultErrorKind::kKdfFailed, 0}; }
  static constexpr VaultError random_failed() { return {VaultErrorKind::kRandomFailed, 0}; }

  bool operator==(const VaultError&) const = default;
};

// vault_error_name renders "Damaged", "Io(5)" and the like for test output.
std::string vault_error_name(const VaultError& e);

// vault_file_error_kind classifies a file-layer failure: not-found is
// Missing, every other failure Io; the errno travels in the detail byte.
VaultError vault_file_error_kind(const fs::FsError& e);

// The three conversion tables differ only in what a key that does not fit
// means at the call site.
enum class VaultErrorTable : uint8_t {
  kCommon,    // every call site but the two below: WrongKey is WrongPassword
  kRecovery,  // opening the vault with the recovery phrase: WrongRecoveryPhrase
  kSignIn,    // re-keying at sign-in: the vault belongs to another account, VaultExists
};

// to_engine_error converts through a table. The detail byte is dropped.
// EngineError carries a field only for InvalidInput, so only EmptyPassword
// shows the field "password"; the page names that field for WrongPassword
// by itself.
records::EngineError to_engine_error(const VaultError& e, VaultErrorTable table = VaultErrorTable::kCommon);

inline constexpr std::string_view kPasswordField = "password";

}  // namespace orv::storage
