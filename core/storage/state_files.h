// Identity state files: per identity N, "device-{N}.bin" (sealed-file kind
// 2) holds the identity's Olm account on this device, and
// "identity-{N}.state" (kind 4) its local AccountState. Both are sealed under
// keys derived from the vault key and the index, so one identity's files do
// not open with another's keys, nor on another installation.
//
// The device state is the Olm account exported as text encrypted under the
// file key, then sealed again under the same key. This layer keeps that text
// opaque: the *_text functions take and give it, and the templates below
// call the account's own export and import. Any account type with
//   Result<std::string, E> export_encrypted(const SecretArray<32>&) const
//   static Result<Account, E> import_encrypted(std::string_view, const SecretArray<32>&)
// works. Likewise the account state is any versioned record type with
// to_versioned() and from_versioned(ByteView), default-constructed when the
// file is missing.
//
// All functions are blocking file operations with no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/fs/fs.h"
#include "core/records/engine_error.h"
#include "core/records/compact.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/vault_jobs.h"

namespace orv::storage {

std::string device_state_path(const std::string& dir, uint32_t index);
std::string account_state_path(const std::string& dir, uint32_t index);

enum class DeviceStateErrorKind : uint8_t { kMissing, kDamaged, kRandomFailed, kIo };

// DeviceStateError: Missing means the file does not exist and only that: any
// other read failure is Io, so a transient error never leads the engine to
// replace the Olm account with a fresh one.
struct DeviceStateError {
  DeviceStateErrorKind kind = DeviceStateErrorKind::kDamaged;
  uint8_t io = 0;  // the errno of Io
  bool operator==(const DeviceStateError&) const = default;
};

// device_state_engine_error: Damaged is VaultCorrupt, Io Storage,
// RandomFailed Crypto. Missing is the caller's cue to make a fresh account;
// shown anyway, it is Storage.
records::EngineError device_state_engine_error(const DeviceStateError& e);

// save_device_state_text seals text (wiped afterwards) into "device-{N}.bin".
Result<void, DeviceStateError> save_device_state_text(fs::FileSystem& fs, const std::string& dir, uint32_t index,
                                                      const Key32& file_key, SecretBuffer text);
// load_device_state_text opens "device-{N}.bin"; the plaintext must be UTF-8.
Result<SecretBuffer, DeviceStateError> load_device_state_text(fs::FileSystem& fs, const std::string& dir,
                                                              uint32_t index, const Key32& file_key);

template <typename Account>
Result<void, DeviceStateError> save_device_state(const Account& account, fs::FileSystem& fs, const std::string& dir,
                                                 const Key32& vault_key, uint32_t index) {
  const Key32 key = device_state_file_key(vault_key, index);
  auto text = account.export_encrypted(key);
  if (!text) return Err(DeviceStateError{DeviceStateErrorKind::kDamaged, 0});
  SecretBuffer owned(as_bytes(*text));
  secure_wipe(text->data(), text->size());
  return save_device_state_text(fs, dir, index, key, std::move(owned));
}

template <typename Account>
Result<Account, DeviceStateError> load_device_state(fs::FileSystem& fs, const std::string& dir,
                                                    const Key32& vault_key, uint32_t index) {
  const Key32 key = device_state_file_key(vault_key, index);
  SecretBuffer text = ORV_TRY(load_device_state_text(fs, dir, index, key));
  auto account = Account::import_encrypted(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), key);
  if (!account) return Err(DeviceStateError{DeviceStateErrorKind::kDamaged, 0});
  return std::move(account).value();
}

// save_account_state_plaintext / load_account_state_plaintext are the
// record-free halves of the account-state file; a missing file loads as
// nullopt. Errors go through the common table.
EngineResult<void> save_account_state_plaintext(fs::FileSystem& fs, const std::string& dir, uint32_t index,
                                                const Key32& vault_key, ByteView plaintext);
EngineResult<std::optional<SecretBuffer>> load_account_state_plaintext(fs::FileSystem& fs, const std::string& dir,
                                                                       uint32_t index, const Key32& vault_key);

template <typename State>
EngineResult<void> save_account_state_file(const State& state, fs::FileSystem& fs, const std::string& dir,
                                           const Key32& vault_key, uint32_t index) {
  Bytes plain = state.to_versioned();
  auto r = save_account_state_plaintext(fs, dir, index, vault_key, plain);
  secure_wipe(plain.data(), plain.size());
  return r;
}

// load_account_state_file: a missing file is a fresh State; bytes that do
// not decode are VaultCorrupt.
template <typename State>
EngineResult<State> load_account_state_file(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                                            uint32_t index) {
  auto plain = ORV_TRY(load_account_state_plaintext(fs, dir, index, vault_key));
  if (!plain) return State{};
  auto state = State::from_versioned(plain->span());
  if (!state) return Err(records::EngineError::vault_corrupt());
  return std::move(state).value();
}

// The pending recovery phrase: "vault.phrase" (sealed-file kind 5) holds a
// new account's phrase text under the vault subkey "pending-phrase" from
// sign-up until the user confirms having saved it, so a window closed on
// the phrase step cannot lose it unseen. The name starts with "vault.", so
// a wipe takes it with the rest.
//
// save_pending_phrase seals text (the caller owns and wipes it).
EngineResult<void> save_pending_phrase(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                                       ByteView text);
// load_pending_phrase opens the file; nullopt when there is none. A file
// that does not open under this vault key is VaultCorrupt.
EngineResult<std::optional<SecretBuffer>> load_pending_phrase(fs::FileSystem& fs, const std::string& dir,
                                                              const Key32& vault_key);
// remove_pending_phrase shreds the file; an absent one is success.
EngineResult<void> remove_pending_phrase(fs::FileSystem& fs, const std::string& dir);

// The revocation mark: "vault.revoked" says that the relay refused this
// device as revoked, so that a restarted device can say so before anyone
// types a password (the account's name and everything else of it are
// sealed in the vault). It holds no secret and nothing of the account, only
// the fact, which never changes back: a revoked device is never added
// again. It is written when the refusal is first heard and goes with the
// account's other files in a wipe, and so before a new account or a link
// writes its own.
//
// write_revoked_mark writes the mark atomically.
EngineResult<void> write_revoked_mark(fs::FileSystem& fs, const std::string& dir);
// has_revoked_mark: the mark is there as a regular file (a link or a folder
// counts as absent, and so does any error reading metadata).
bool has_revoked_mark(fs::FileSystem& fs, const std::string& dir);
// remove_revoked_mark removes it; an absent one is success.
EngineResult<void> remove_revoked_mark(fs::FileSystem& fs, const std::string& dir);

}  // namespace orv::storage
