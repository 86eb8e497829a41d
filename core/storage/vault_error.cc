/*
 * Turns a VaultError into text for tests or into the EngineError a user sees, and a file-layer
 * failure into a VaultError. The errno comes in as the detail byte, shows in the test text and is
 * dropped on the way to the user. The functions share no state.
 */
#include "core/storage/vault_error.h"

#include <algorithm>
#include <cstdio>

namespace orv::storage {

using records::EngineError;

std::string vault_error_name(const VaultError& e) {
  // The kind is the index, so the order must follow the numbers of VaultErrorKind: kDamaged is 3
  // and picks names[3].
  const char* names[] = {"Missing",       "Exists", "WrongKey",  "Damaged",     "UnsupportedVersion",
                         "EmptyPassword", "Io",     "KdfFailed", "RandomFailed"};
  const auto k = static_cast<size_t>(e.kind);
  const char* name = k < std::size(names) ? names[k] : "?";
  if (e.kind == VaultErrorKind::kMissing || e.kind == VaultErrorKind::kIo ||
      e.kind == VaultErrorKind::kUnsupportedVersion) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s(%u)", name, static_cast<unsigned>(e.detail));
    return buf;
  }
  return name;
}

VaultError vault_file_error_kind(const fs::FsError& e) {
  // Clamped before the cast, so a code of 300 becomes 255 instead of wrapping to 44.
  const auto detail = static_cast<uint8_t>(std::clamp(e.code, 0, 255));
  return e.not_found() ? VaultError::missing(detail) : VaultError::io(detail);
}

EngineError to_engine_error(const VaultError& e, VaultErrorTable table) {
  switch (e.kind) {
    case VaultErrorKind::kMissing: return EngineError::no_vault();
    case VaultErrorKind::kExists: return EngineError::vault_exists();
    case VaultErrorKind::kWrongKey:
      switch (table) {
        case VaultErrorTable::kCommon: return EngineError::wrong_password();
        case VaultErrorTable::kRecovery: return EngineError::wrong_recovery_phrase();
        case VaultErrorTable::kSignIn: return EngineError::vault_exists();
      }
      // Reached only with a table value outside the enum; WrongKey then reads as a wrong password.
      return EngineError::wrong_password();
    case VaultErrorKind::kDamaged:
    case VaultErrorKind::kUnsupportedVersion: return EngineError::vault_corrupt();
    case VaultErrorKind::kEmptyPassword: return EngineError::invalid_input(kPasswordField);
    case VaultErrorKind::kIo: return EngineError::storage();
    case VaultErrorKind::kKdfFailed:
    case VaultErrorKind::kRandomFailed: return EngineError::crypto();
  }
  return EngineError::internal();
}

}  // namespace orv::storage
