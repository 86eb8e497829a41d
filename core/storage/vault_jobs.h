// Vault work for the engine: one job per password-bearing vault operation,
// each converting its VaultError to the EngineError the user sees. The
// engine runs them on its blocking pool, so Argon2id never runs on the
// engine's asynchronous workers.
//
// The jobs are plain synchronous functions: each takes ownership of its
// secrets (passwords, seed-wrap keys) and wipes them when it returns; on
// success the vault key and record move into the result. The FileSystem
// passed in must outlive every job that uses it.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/fs/fs.h"
#include "core/records/engine_error.h"
#include "core/storage/vault.h"
#include "core/storage/vault_error.h"

namespace orv::storage {

template <typename T>
using EngineResult = Result<T, records::EngineError>;

// password_secret copies a typed password into a buffer that is wiped on drop.
inline SecretBuffer password_secret(std::string_view password) { return SecretBuffer(as_bytes(password)); }

// Jobs, with the conversion table each uses (vault_error.h).
// job_open_with_seed: open through "vault.key.seed" (recovery table).
EngineResult<OpenedVault> job_open_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key);
// job_reset_with_seed: rewrap under a new password through the seed (common).
EngineResult<OpenedVault> job_reset_with_seed(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                              SecretBuffer new_password);
// job_unlock: open with the password (common).
EngineResult<OpenedVault> job_unlock(fs::FileSystem& fs, std::string dir, SecretBuffer password);
// job_create: create the vault; gives the new key and the same record (common).
EngineResult<OpenedVault> job_create(fs::FileSystem& fs, std::string dir, SecretBuffer password,
                                     VaultKdfParams params, VaultRecord record);
// job_check_password: open and drop the result at once (common).
EngineResult<void> job_check_password(fs::FileSystem& fs, std::string dir, SecretBuffer password);
// job_change_password (common).
EngineResult<void> job_change_password(fs::FileSystem& fs, std::string dir, SecretBuffer old_password,
                                       SecretBuffer new_password);
// job_rekey_at_sign_in: rewrap under the password the relay just accepted;
// a seed file that does not open means another account's vault (sign-in
// table: VaultExists).
EngineResult<OpenedVault> job_rekey_at_sign_in(fs::FileSystem& fs, std::string dir, Key32 seed_wrap_key,
                                               SecretBuffer password);

// save_vault writes the unlocked record back without stretching, on the
// calling thread, while the caller holds its unlocked-session lock. The file
// always gets active_identity 0; the caller's record keeps its value
// whatever the outcome. WrongKey (the session key no longer fits the file)
// shows as WrongPassword.
EngineResult<void> save_vault(fs::FileSystem& fs, const std::string& dir, const Key32& vault_key,
                              VaultRecord& record);

}  // namespace orv::storage
