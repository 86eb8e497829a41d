/*
 * Keeps an identity's device and account state, a not yet confirmed recovery phrase and a
 * revocation mark as files in one folder. The first three go through write_sealed_file and
 * read_sealed_file, and the save and load of a file must name the same path, kind and key. The
 * mark is written unsealed, so it can be checked without the vault key. Nothing is held between
 * calls: the folder, file system and keys come in as arguments. Device functions report
 * DeviceStateError, the others EngineError, and a missing file is kept apart from a failed read
 * throughout.
 */
#include "core/storage/state_files.h"

#include "core/storage/file_names.h"

namespace orv::storage {
namespace {

// The detail is kept only for Missing and Io, where it ends up in the io field. The default takes
// the remaining vault kinds, such as a file that does not open under the key, as damage with io 0.
DeviceStateError from_vault(const VaultError& e) {
  switch (e.kind) {
    case VaultErrorKind::kMissing: return {DeviceStateErrorKind::kMissing, e.detail};
    case VaultErrorKind::kIo: return {DeviceStateErrorKind::kIo, e.detail};
    case VaultErrorKind::kRandomFailed: return {DeviceStateErrorKind::kRandomFailed, 0};
    default: return {DeviceStateErrorKind::kDamaged, 0};
  }
}

}  // namespace

std::string device_state_path(const std::string& dir, uint32_t index) {
  return join_path(dir, device_state_file_name(index));
}
std::string account_state_path(const std::string& dir, uint32_t index) {
  return join_path(dir, account_state_file_name(index));
}

records::EngineError device_state_engine_error(const DeviceStateError& e) {
  switch (e.kind) {
    case DeviceStateErrorKind::kDamaged: return records::EngineError::vault_corrupt();
    case DeviceStateErrorKind::kRandomFailed: return records::EngineError::crypto();
    case DeviceStateErrorKind::kIo:
    case DeviceStateErrorKind::kMissing: return records::EngineError::storage();
  }
  // Reached only by a value outside the enumerators. With no default in the switch, a compiler
  // that warns about unhandled enumerators will point here when a kind is added.
  return records::EngineError::internal();
}

// file_key is the key already derived for this index, not the vault key. Both are Key32, so the
// compiler will not catch a mix-up. The templates in the header derive it and use the same key for
// the account's own export.
Result<void, DeviceStateError> save_device_state_text(fs::FileSystem& fs, const std::string& dir, uint32_t index,
                                                      const Key32& file_key, SecretBuffer text) {
  auto written = write_sealed_file(fs, device_state_path(dir, index), kKindDeviceState, file_key, text);
  if (!written) return Err(from_vault(written.error()));
  return Ok();
}

Result<SecretBuffer, DeviceStateError> load_device_state_text(fs::FileSystem& fs, const std::string& dir,
                                                              uint32_t index, const Key32& file_key) {
  auto plain = read_sealed_file(fs, device_state_path(dir, index), kKindDeviceState, file_key);
  if (!plain) {
    // A file that cannot be read is never reported as missing: only a
    // not-found error reaches here as Missing (vault_file_error_kind).
    return Err(from_vault(plain.error()));
  }
  // The text goes on to the account's import as a string view, so bytes that opened correctly but
  // are not text stop here: a plaintext of ff fe gives Damaged with io 0.
  if (!records::is_valid_utf8(plain->span())) return Err(DeviceStateError{DeviceStateErrorKind::kDamaged, 0});
  return std::move(plain).value();
}

EngineResult<void> save_account_state_plaintext(fs::FileSystem& fs, const std::string& dir, uint32_t index,
                                                const Key32& vault_key, ByteView plaintext) {
  // The index goes into both the key and the path, so a file renamed to another identity's number
  // does not open there.
  const Key32 key = account_state_file_key(vault_key, index);
  auto written = write_sealed_file(fs, account_state_path(dir, index), kKindAccountState, key, plaintext);
  if (!written) return Err(to_engine_error(written.error()));
  return Ok();
}

EngineResult<std::optional<SecretBuffer>> load_account_state_plaintext(fs::FileSystem& fs, const std::string& dir,
                                                                       uint32_t index, const Key32& vault_key) {
  const Key32 key = account_state_file_key(vault_key, index);
  auto plain = read_sealed_file(fs, account_state_path(dir, index), kKindAccountState, key);
  if (!plain) {
    // Absence has to be picked out before the general mapping. load_account_state_file turns
    // nullopt into a fresh State, so an I/O error or damage returned this way would pass for a new
    // identity, and the next save could replace the real record.
    if (plain.error().kind == VaultErrorKind::kMissing) return std::optional<SecretBuffer>();
    return Err(to_engine_error(plain.error()));
  }
  return std::optional<SecretBuffer>(std::move(plain).value());
}

namespace {

std::string pending_phrase_path(const std::string& dir) { return join_path(dir, kPendingPhraseFile); }
// The label is part of the key derivation: changing it would leave phrase files already written
// unopenable. No index goes in, as a folder has one phrase file for the whole vault.
Key32 pending_phrase_key(const Key32& vault_key) { return vault_subkey(vault_key, as_bytes("pending-phrase")); }

}  // namespace

EngineResult<void> save_pending_phrase(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                                       ByteView text) {
  // A sign-up keeps the phrase before the vault exists, so the folder may
  // not be there yet.
  if (auto made = fs.create_dirs(dir); !made) return Err(to_engine_error(vault_file_error_kind(made.error())));
  auto written = write_sealed_file(fs, pending_phrase_path(dir), kKindPendingPhrase, pending_phrase_key(vault_key),
                                   text);
  if (!written) return Err(to_engine_error(written.error()));
  return Ok();
}

EngineResult<std::optional<SecretBuffer>> load_pending_phrase(fs::FileSystem& fs, const std::string& dir,
                                                              const Key32& vault_key) {
  auto plain = read_sealed_file(fs, pending_phrase_path(dir), kKindPendingPhrase, pending_phrase_key(vault_key));
  if (!plain) {
    if (plain.error().kind == VaultErrorKind::kMissing) return std::optional<SecretBuffer>();
    return Err(to_engine_error(plain.error()));
  }
  return std::optional<SecretBuffer>(std::move(plain).value());
}

EngineResult<void> remove_pending_phrase(fs::FileSystem& fs, const std::string& dir) {
  // Needs no vault key, since the file is removed without being opened.
  auto shredded = shred_file(fs, pending_phrase_path(dir));
  if (!shredded) return Err(to_engine_error(shredded.error()));
  return Ok();
}

namespace {

std::string revoked_mark_path(const std::string& dir) { return join_path(dir, kRevokedMarkFile); }

}  // namespace

EngineResult<void> write_revoked_mark(fs::FileSystem& fs, const std::string& dir) {
  // has_revoked_mark never reads this text, only the file's presence counts, so the wording can
  // change without affecting marks already written.
  static constexpr std::string_view kText = "The relay refused this device as revoked.\n";
  auto written = storage::write_file_atomic(fs, revoked_mark_path(dir), as_bytes(kText));
  if (!written) return Err(to_engine_error(written.error()));
  return Ok();
}

bool has_revoked_mark(fs::FileSystem& fs, const std::string& dir) {
  auto info = fs.stat(revoked_mark_path(dir));
  // A failed stat gives false here, so callers cannot tell an unreadable mark from an absent one.
  return info && info->regular;
}

EngineResult<void> remove_revoked_mark(fs::FileSystem& fs, const std::string& dir) {
  auto shredded = shred_file(fs, revoked_mark_path(dir));
  if (!shredded) return Err(to_engine_error(shredded.error()));
  return Ok();
}

}  // namespace orv::storage
