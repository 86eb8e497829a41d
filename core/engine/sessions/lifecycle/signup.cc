// Sign-up: the account is made on this installation first, which becomes
// the account's main device, then on the relay.
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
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
  const Id16 device_id = ORV_TRY(identity::new_device_id());
  olm::Account device_state = ORV_TRY(identity::new_olm_account());

  identity::LocalAccountState state;
  state.state.username = user;
  state.state.display_name = user.str();
  // The relay holds no copy yet: the first sync uploads this one.
  state.changed = true;

  // The relay only reserves the registration here; nothing it keeps yet
  // names the account.
  PasswordRegistration registration = ORV_TRY(register_password(engine, name, password, std::nullopt, stop));

  // Written before the relay is asked to create the account, the recovery
  // phrase first, so that a crash from here on leaves this device with
  // everything it needs to finish: an unlock registers what the relay lacks.
  UnlockedSession session =
      ORV_TRY(create_local_account(engine, std::move(device_state), std::move(state), name, password, *master,
                                   device_id, /*relay_registered=*/false, as_bytes(phrase->text())));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  const identity::IdentityContext& id = session.identity();
  // Refused (a name taken meanwhile, say), or never sent: nothing of the
  // account is on the relay, so nothing of it stays here either.
  auto undo = [&](EngineError error) -> EngineResult<SignUpResult> {
    { UnlockedSession dropped = std::move(session); }
    engine.session_cache().clear_session();
    (void)storage::wipe_vault_files(fs, dir);
    return Err(std::move(error));
  };
  auto creation = internal::account_creation(engine, name, registration, id.keys, id.account.state,
                                             id.device_state, device_id, *master);
  if (!creation) return undo(creation.error());
  auto posted = engine.relay().post_account_create(stop, *creation);
  if (!posted && internal::relay_refused(posted.error())) {
    // A refusal is not proof that nothing was made: a copy of this very
    // request that went before it, and whose answer was lost, may have
    // created the account, and the repeat is then refused (the
    // registration used, the name held). The relay settles it: it lets
    // this device authenticate only when it holds the account.
    auto held = engine.session_cache().authenticate_device(stop, id.keys, id.device_id);
    if (!held && internal::relay_refused(held.error())) return undo(engine_error_from_relay(posted.error()));
    if (held) posted = Ok();
  }
  // A lost answer leaves the flag clear: the sync registers this device
  // again, which the relay takes as often as it comes.
  if (posted) (void)session.save_relay_registered(fs, dir);
  engine.session_cache().clear_session();
  try_sync_account(engine, session, stop);
  // The sync asked the relay whether it holds the account; when the answer
  // to the creation was lost and it does not, it is made now.
  const bool taken = !posted && register_account_on_relay(engine, session, password, stop);
  // The first version this device knows is the one its sync's sign-in
  // heard (none when the account is not on the relay yet).
  (void)internal::password_changed_elsewhere(engine, session);
  SessionInfo info = session_info(session);
  if (taken) info.notice = AccountNotice::kAccountNameTaken;
  internal::install_replacing(engine, guard, std::move(session));
  return SignUpResult{std::move(info), std::move(phrase).value()};
}

EngineResult<std::optional<identity::RecoveryPhrase>> pending_recovery_phrase(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  // Sealed under the master seed's key; a phrase kept by an earlier version
  // is sealed under the vault key.
  EngineResult<std::optional<SecretBuffer>> loaded = Err(EngineError::vault_corrupt());
  if (const SecretArray<32>* master = internal::master_seed_of(session->vault_record())) {
    loaded = storage::load_pending_phrase(fs, dir, ORV_TRY(internal::pending_phrase_key(*master)));
  }
  if (!loaded) {
    auto earlier = storage::load_pending_phrase(fs, dir, session->vault_key());
    if (earlier) loaded = std::move(earlier);
  }
  auto text = ORV_TRY(std::move(loaded));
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
