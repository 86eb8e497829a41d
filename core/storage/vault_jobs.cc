/*
 * Runs one vault operation per job on the calling thread and turns its VaultError into an
 * EngineError through the table that fits the call. Passwords come in as SecretBuffer, are lent to
 * the vault functions as text views and live until the job returns. save_vault differs: it takes
 * the vault key, not a password, and works on the caller's own record.
 */
#include "core/storage/vault_jobs.h"

namespace orv::storage {
namespace {

// The view points into b and is valid only while b lives. The jobs pass their own parameters,
// which outlast the call that reads the view.
std::string_view text_of(const SecretBuffer& b) {
  return b.empty() ? std::string_view() : std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

template <typename T>
EngineResult<T> convert(VaultResult<T> r, VaultErrorTable table) {
  if (!r) return Err(to_engine_error(r.error(), table));
  if constexpr (std::is_void_v<T>) {
    return Ok();
  } else {
    return std::move(r).value();
  }
}

}  // namespace

// Each job's secrets are parameters taken by value: they are wiped when the
// job returns, on every path.

EngineResult<OpenedVault> job_open_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key) {
  return convert(open_vault_with_seed(fs, dir, seed_wrap_key), VaultErrorTable::kRecovery);
}

EngineResult<OpenedVault> job_reset_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                              SecretBuffer new_password) {
  return convert(reset_vault_password(fs, dir, seed_wrap_key, text_of(new_password)), VaultErrorTable::kCommon);
}

EngineResult<OpenedVault> job_unlock(fs::FileSystem& fs, std::string dir, SecretBuffer password) {
  return convert(open_vault_with_password(fs, dir, text_of(password)), VaultErrorTable::kCommon);
}

EngineResult<OpenedVault> job_create(fs::FileSystem& fs, std::string dir, SecretBuffer password,
                                     VaultKdfParams params, VaultRecord record) {
  auto key = create_vault(fs, dir, text_of(password), params, record);
  if (!key) return Err(to_engine_error(key.error(), VaultErrorTable::kCommon));
  // create_vault gives back only the key, so the record is moved into the result here, after the
  // call that wrote it to disk has finished with it.
  return OpenedVault{std::move(key).value(), std::move(record)};
}

EngineResult<void> job_check_password(fs::FileSystem& fs, std::string dir, SecretBuffer password) {
  auto opened = open_vault_with_password(fs, dir, text_of(password));
  if (!opened) return Err(to_engine_error(opened.error(), VaultErrorTable::kCommon));
  return Ok();  // the opened key and record are wiped here
}

EngineResult<void> job_change_password(fs::FileSystem& fs, std::string dir, SecretBuffer old_password,
                                       SecretBuffer new_password) {
  return convert(change_vault_password(fs, dir, text_of(old_password), text_of(new_password)),
                 VaultErrorTable::kCommon);
}

EngineResult<OpenedVault> job_rekey_at_sign_in(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                               SecretBuffer password) {
  return convert(reset_vault_password(fs, dir, seed_wrap_key, text_of(password)), VaultErrorTable::kSignIn);
}

EngineResult<void> save_vault(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                              VaultRecord& record) {
  const uint32_t active = record.active_identity;
  // The caller's record really holds 0 while the file is written, so no other thread may read it
  // then. The old value goes back before the result is looked at, which covers failure as well as
  // success.
  record.active_identity = 0;
  auto written = rewrite_vault_body(fs, dir, vault_key, record);
  record.active_identity = active;
  return convert(std::move(written), VaultErrorTable::kCommon);
}

}  // namespace orv::storage
