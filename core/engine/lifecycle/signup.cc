// Sign-up: the account is made on the relay first, then on this
// installation, which becomes the account's main device.
#include "core/engine/lifecycle/internal/lifecycle_util.h"
#include "core/engine/sync/sync.h"
#include "core/engine/lifecycle/lifecycle.h"
#include "core/identity/device_records.h"
#include "core/identity/key_chain.h"
#include "core/storage/state_files.h"

namespace orv::engine {

EngineResult<SignUpResult> sign_up(Engine& engine, std::string_view account_name, std::string_view username,
                                   ByteView password, std::stop_token stop) {
  const records::AccountName name = ORV_TRY(identity::checked_account_name(account_name));
  const records::Username user = ORV_TRY(identity::checked_username(username));
  const std::string_view typed(reinterpret_cast<const char*>(password.data()), password.size());
  if (!password_acceptable(typed)) return Err(EngineError::invalid_input(kPasswordField));

  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.refuse_if_retired(guard));
  if (ORV_TRY(engine.vault_present())) return Err(EngineError::vault_exists());
  ORV_TRY(engine.relay_info(stop));

  auto phrase = identity::new_recovery_phrase();
  if (!phrase) return Err(EngineError::crypto());
  auto master = identity::derive_master_seed(*phrase);
  if (!master) return Err(EngineError::crypto());
  identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(*master, identity::kMainIdentity));
  const Id16 device_id = ORV_TRY(identity::new_device_id());
  olm::Account device_state = ORV_TRY(identity::new_olm_account());

  identity::LocalAccountState state;
  state.state.username = user;
  state.state.display_name = user.str();
  // The relay holds no copy yet: the first sync uploads this one.
  state.changed = true;

  PasswordRegistration registration = ORV_TRY(register_password(engine, name, password, std::nullopt, stop));
  ORV_TRY(internal::post_new_account(engine, name, registration, keys, state.state, device_state, device_id,
                                     *master, stop));

  UnlockedSession session = ORV_TRY(create_local_account(engine, std::move(device_state), std::move(state), name,
                                                         password, *master, device_id, /*relay_registered=*/true));
  // Kept until the user confirms having saved it: a window closed on the
  // phrase step must not lose the only way back in. Failing to keep it
  // does not undo an account the relay already holds; the answer below
  // still shows it.
  (void)storage::save_pending_phrase(engine.file_system(), engine.config().data_dir, session.vault_key(),
                                     as_bytes(phrase->text()));
  engine.session_cache().clear_session();
  try_sync_account(engine, session, stop);
  SessionInfo info = session_info(session);
  internal::install_replacing(engine, guard, std::move(session));
  return SignUpResult{std::move(info), std::move(phrase).value()};
}


EngineResult<std::optional<identity::RecoveryPhrase>> pending_recovery_phrase(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  auto text = ORV_TRY(storage::load_pending_phrase(engine.file_system(), engine.config().data_dir,
                                                   session->vault_key()));
  if (!text) return std::optional<identity::RecoveryPhrase>();
  auto phrase = identity::parse_recovery_phrase(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!phrase) return Err(EngineError::vault_corrupt());
  return std::optional<identity::RecoveryPhrase>(std::move(phrase).value());
}

EngineResult<void> confirm_recovery_phrase(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.unlocked_session(guard));
  return storage::remove_pending_phrase(engine.file_system(), engine.config().data_dir);
}

}  // namespace orv::engine
