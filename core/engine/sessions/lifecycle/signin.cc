// Signing in with the account name and password: road A opens this
// installation's vault, road B recovers the account from the relay.
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/identity/device_records.h"
#include "core/identity/key_chain.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

using records::EngineErrorKind;
using records::RelayErrorCode;

EngineResult<storage::OpenedVault> adopt_relay_password(Engine& engine, const records::AccountName& name,
                                                        ByteView password, std::stop_token stop) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  // A linked device holds no master seed, so the relay's backup cannot
  // re-key its vault: its vault opens only with the password chosen for it
  // when it was linked. The relay still tells whether this is the
  // account's password, so a right one is never called wrong.
  if (!storage::has_seed_file(fs, dir)) {
    ORV_TRY(password_login(engine, name, password, stop));
    return Err(EngineError::not_on_linked_device());
  }
  auto login = password_login(engine, name, password, stop);
  if (!login) {
    const EngineError& e = login.error();
    if (e.kind() == EngineErrorKind::kRelayUnreachable ||
        (e.kind() == EngineErrorKind::kRelay && e.relay_code() == RelayErrorCode::kRateLimited)) {
      return Err(EngineError::wrong_password());
    }
    return Err(e);
  }
  SecretArray<32> master = ORV_TRY(open_relay_key_backup(login->export_key, login->account_key, login->key_backup));
  auto wrap_key = storage::seed_wrap_key(master);
  if (!wrap_key) return Err(EngineError::crypto());
  return engine.run_blocking(
      [&fs, dir, key = std::move(wrap_key).value(), pw = internal::password_copy(password)]() mutable {
        return storage::job_rekey_at_sign_in(fs, dir, std::move(key), std::move(pw));
      });
}

EngineResult<UnlockedSession> sign_in_new_device(Engine& engine, const records::AccountName& name,
                                                 ByteView password, std::stop_token stop) {
  PasswordLogin login = ORV_TRY(password_login(engine, name, password, stop));
  SecretArray<32> master = ORV_TRY(open_relay_key_backup(login.export_key, login.account_key, login.key_backup));
  {
    identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(master, identity::kMainIdentity));
    if (!constant_time_equal(keys.identity_key(), login.account_key)) return Err(EngineError::relay_untrusted());
  }
  engine.session_cache().clear_session();
  const Id16 device_id = ORV_TRY(identity::new_device_id());
  olm::Account device_state = ORV_TRY(identity::new_olm_account());
  identity::LocalAccountState state;
  state.state.username = login.username;

  UnlockedSession session = ORV_TRY(create_local_account(engine, std::move(device_state), std::move(state), name,
                                                         password, master, device_id, /*relay_registered=*/false));
  auto synced = engine.account_sync().sync_account(engine, session, stop);
  if (synced) {
    session.set_online(true);
    // The password just typed is the relay's.
    internal::keep_signed_in_version(engine, session);
    return session;
  }
  // A new device that never reached the relay keeps no half-made account.
  { UnlockedSession dropped = std::move(session); }
  engine.session_cache().clear_session();
  if (auto wiped = storage::wipe_vault_files(engine.file_system(), engine.config().data_dir); !wiped) {
    return Err(storage::to_engine_error(wiped.error()));
  }
  return Err(synced.error());
}

EngineResult<SessionInfo> sign_in_account(Engine& engine, std::string_view account_name, ByteView password,
                                          std::stop_token stop) {
  const records::AccountName name = ORV_TRY(identity::checked_account_name(account_name));
  if (!password_acceptable(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()))) return Err(EngineError::invalid_input(kPasswordField));

  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.refuse_if_retired(guard));
  if (!ORV_TRY(engine.vault_present())) {
    internal::end_if_unlocked(engine, guard);
    UnlockedSession session = ORV_TRY(sign_in_new_device(engine, name, password, stop));
    SessionInfo info = session_info(session);
    engine.install_session(guard, std::move(session));
    return info;
  }

  auto opened = internal::open_vault_either(engine, password);
  bool adopted = false;
  if (!opened && opened.error().kind() == EngineErrorKind::kWrongPassword) {
    auto rekeyed = adopt_relay_password(engine, name, password, stop);
    if (!rekeyed) {
      note_relay_refusal(engine, rekeyed.error());
      return Err(rekeyed.error());
    }
    opened = internal::OpenedEither{std::move(rekeyed).value(), false};
    adopted = true;
  }
  if (!opened) return Err(opened.error());
  if (opened->vault.record.account_name != name.str()) return Err(EngineError::vault_exists());
  // The relay's password is now this device's too: a change left pending
  // here has nothing more to settle.
  if (adopted) internal::drop_pending_password(engine);

  internal::end_if_unlocked(engine, guard);
  UnlockedSession session = ORV_TRY(enter_unlocked(engine, std::move(opened->vault), stop));
  // A password the relay just took is the relay's: its version is known.
  bool elsewhere = false;
  if (adopted) {
    internal::keep_signed_in_version(engine, session);
  } else {
    elsewhere = internal::password_changed_elsewhere(engine, session);
    session.set_password_changed_elsewhere(elsewhere);
  }
  const bool taken = register_account_on_relay(engine, session, password, stop);
  auto settled = internal::settle_pending_password(engine, session, password, opened->by_pending, stop);
  SessionInfo info = session_info(session);
  // A password the relay just gave is the relay's: nothing to ask.
  if (!adopted) {
    info.notice = internal::opening_notice(taken, settled && *settled && !opened->by_pending, elsewhere);
  }
  engine.install_session(guard, std::move(session));
  return info;
}

}  // namespace orv::engine
