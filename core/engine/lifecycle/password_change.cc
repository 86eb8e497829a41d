// The password change: the relay's password record first, then "vault.bin".
#include "core/engine/lifecycle/internal/lifecycle_util.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

namespace {

// main_token is a relay session token for the main identity's device. With
// the main identity active it is the cached session's; with a burner active
// the cache holds the burner's session, so the main device authenticates on
// its own without touching the cache.
RelayResult<SessionToken> main_token(Engine& engine, bool main_active, const identity::IdentityKeys& keys,
                                     const Id16& device, std::stop_token stop) {
  // The cached token fits only while the cache belongs to the main identity, so the caller passes
  // in which identity is active.
  if (main_active) return engine.session_cache().relay_session_token(stop, keys, device, false);
  auto fresh = engine.session_cache().authenticate_device(stop, keys, device);
  if (!fresh) return Err(fresh.error());
  return std::move(fresh->token);
}

}  // namespace

// Proves the old password locally, registers the new one with the relay, and rewrites the vault
// last. Any relay failure returns before the vault job, so the old password still opens this
// installation. The session guard is held throughout, which keeps the session pointer and the
// references into it valid.
EngineResult<void> change_password(Engine& engine, ByteView old_password, ByteView new_password,
                                   std::stop_token stop) {
  const std::string_view typed(reinterpret_cast<const char*>(new_password.data()), new_password.size());
  // Checked before the lock is taken, so an unacceptable password costs no waiting and no relay
  // call.
  if (!password_acceptable(typed)) return Err(EngineError::invalid_input(kPasswordField));

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  ORV_TRY(storage::require_main_device(fs, dir, &session->vault_record()));
  // The job owns its own copy of the password, since the caller's view is only borrowed; the
  // lambda is mutable so that it can move that copy on.
  ORV_TRY(engine.run_blocking([&fs, dir, pw = internal::password_copy(old_password)]() mutable {
    return storage::job_check_password(fs, dir, std::move(pw));
  }));

  const SecretArray<32>* master = internal::master_seed_of(session->vault_record());
  auto name = records::AccountName::from_decoded(session->vault_record().account_name);
  // A linked device has no master seed, and the main-device check has already turned those away,
  // so a null here is an internal error and not the user's.
  if (master == nullptr || !name) return Err(EngineError::internal());
  const bool main_active = session->identity().index == identity::kMainIdentity;
  // Declared outside the condition because keys refers into it for the rest of the function; it
  // stays empty while the main identity is active.
  std::optional<identity::IdentityKeys> derived;
  if (!main_active) derived.emplace(ORV_TRY(identity::identity_keys_of(*master, identity::kMainIdentity)));
  const identity::IdentityKeys& keys = main_active ? session->identity().keys : *derived;
  // Identity 0 uses the installation's own device id.
  const Id16 device = main_active ? session->identity().device_id : session->vault_record().device_id;

  PasswordRegistration registration;
  {
    // Each of the two relay steps asks for its own token, which lives only as long as its block.
    auto token = main_token(engine, main_active, keys, device, stop);
    if (!token) return Err(engine_error_from_relay(token.error()));
    registration = ORV_TRY(register_password(engine, *name, new_password, relay::KeyRef(token->span()), stop));
  }
  relay::PasswordChangeRequest change;
  change.registration_upload = Bytes(registration.upload.begin(), registration.upload.end());
  change.registration_id = registration.registration_id;
  {
    // The master seed stays the same, but its backup is sealed under the export key of the new
    // registration. Both travel in one request, so the relay gets a backup that matches the
    // password.
    change.key_backup = ORV_TRY(seal_relay_key_backup(registration.export_key, keys.identity_key(), *master));
  }
  {
    auto token = main_token(engine, main_active, keys, device, stop);
    if (!token) return Err(engine_error_from_relay(token.error()));
    auto put = engine.relay().put_password(stop, relay::KeyRef(token->span()), change);
    if (!put) return Err(engine_error_from_relay(put.error()));
  }
  return engine.run_blocking(
      [&fs, dir, old_pw = internal::password_copy(old_password), new_pw = internal::password_copy(new_password)]() mutable {
        return storage::job_change_password(fs, dir, std::move(old_pw), std::move(new_pw));
      });
}

}  // namespace orv::engine
