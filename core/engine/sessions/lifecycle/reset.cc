// The password reset with the recovery phrase.
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/identity/key_chain.h"
#include "core/records/signing.h"
#include "core/storage/keys.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

using records::RelayErrorCode;

EngineResult<SessionInfo> reset_account_password(Engine& engine, std::string_view account_name,
                                                 std::string_view recovery_phrase, ByteView new_password,
                                                 std::stop_token stop) {
  // Checks and derivations first, offline and before the lock.
  const records::AccountName name = ORV_TRY(identity::checked_account_name(account_name));
  const std::string_view typed(reinterpret_cast<const char*>(new_password.data()), new_password.size());
  if (!password_acceptable(typed)) return Err(EngineError::invalid_input(kPasswordField));
  auto phrase = identity::parse_recovery_phrase(recovery_phrase);
  if (!phrase) return Err(identity::key_chain_engine_error(phrase.error()));
  auto master_seed = identity::derive_master_seed(*phrase);
  if (!master_seed) return Err(EngineError::crypto());
  const SecretArray<32> master = std::move(master_seed).value();
  identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(master, identity::kMainIdentity));
  const Key32 account_key = keys.identity_key();

  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.refuse_if_retired(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  {
    auto session = engine.unlocked_session(guard);
    ORV_TRY(storage::require_main_device(fs, dir, session ? &(*session)->vault_record() : nullptr));
  }
  const bool has_vault = ORV_TRY(engine.vault_present());

  if (has_vault) {
    // The local proof: the phrase must open "vault.key.seed", and the vault
    // must be the typed account's. Nothing is sent before it holds.
    auto wrap_key = storage::seed_wrap_key(master);
    if (!wrap_key) return Err(EngineError::crypto());
    auto opened = engine.run_blocking([&fs, dir, key = std::move(wrap_key).value()]() mutable {
      return storage::job_open_with_seed(fs, dir, std::move(key));
    });
    if (!opened) return Err(opened.error());
    const bool same_account = opened->record.account_name == name.str();
    { storage::OpenedVault dropped = std::move(opened).value(); }
    if (!same_account) return Err(EngineError::vault_exists());
  }

  ORV_TRY(engine.relay_info(stop));
  RegistrationStart started = ORV_TRY(start_password_registration(new_password));
  relay::PasswordStartRequest start;
  {
    auto n = relay::AccountName::from_decoded(name.str());
    if (!n) return Err(EngineError::invalid_input(records::field::kAccountName));
    start.account_name = *n;
  }
  start.message = Bytes(started.request.begin(), started.request.end());
  auto challenge = engine.relay().post_password_reset_start(stop, start);
  if (!challenge) return Err(engine_error_from_relay(challenge.error()));
  RegistrationFinish finished =
      ORV_TRY(run_registration_finish(engine, std::move(started.state), internal::password_copy(new_password),
                                      std::move(challenge->message), engine.config().vault_kdf));
  records::KeyBackup backup = ORV_TRY(seal_relay_key_backup(finished.export_key, account_key, master));

  relay::ResetFinishRequest finish;
  finish.registration_upload = Bytes(finished.upload.begin(), finished.upload.end());
  finish.registration_id = challenge->registration_id;
  {
    records::PasswordReset body;
    body.relay_id = engine.config().relay_id;
    body.challenge = challenge->challenge;
    body.expires_at_ms = challenge->expires_at_ms;
    body.account_name = name;
    body.record_digest = records::password_reset_record_digest(finish.registration_upload, finish.registration_id,
                                                               backup.nonce, backup.ciphertext);
    finish.reset = records::sign_password_reset(std::move(body), keys.signing());
    finish.key_backup = std::move(backup);
  }
  if (auto done = engine.relay().post_password_reset_finish(stop, finish); !done) {
    const relay::RelayFailure& f = done.error();
    // A record that does not prove the account is refused as Unauthorized:
    // the phrase belongs to another account.
    if (f.kind == relay::RelayFailureKind::kRefused && f.code == RelayErrorCode::kUnauthorized) {
      return Err(EngineError::wrong_recovery_phrase());
    }
    return Err(engine_error_from_relay(f));
  }

  // From here on the relay holds the new password: the old session ends
  // whichever road follows.
  end_unlocked_session(engine, guard);
  UnlockedSession session = ORV_TRY([&]() -> EngineResult<UnlockedSession> {
    if (!has_vault) return sign_in_new_device(engine, name, new_password, stop);
    auto wrap_key = storage::seed_wrap_key(master);
    if (!wrap_key) return Err(EngineError::crypto());
    auto opened = engine.run_blocking(
        [&fs, dir, key = std::move(wrap_key).value(), pw = internal::password_copy(new_password)]() mutable {
          return storage::job_reset_with_seed(fs, dir, std::move(key), std::move(pw));
        });
    if (!opened) return Err(opened.error());
    // The relay and "vault.bin" now share the new password: a change left
    // pending here is overtaken.
    internal::drop_pending_password(engine);
    return enter_unlocked(engine, std::move(opened).value(), stop);
  }());
  // This device set the relay's record: the version its sign-in heard is
  // its own.
  internal::keep_signed_in_version(engine, session);
  SessionInfo info = session_info(session);
  engine.install_session(guard, std::move(session));
  return info;
}

}  // namespace orv::engine
