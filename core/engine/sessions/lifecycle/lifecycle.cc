#include "core/engine/sessions/lifecycle/lifecycle.h"

#include <atomic>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/concurrency/deadline.h"
#include "core/engine/state/sync/sync.h"

#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/identity/profile_card.h"
#include "core/records/signing.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/state_files.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

namespace internal {

const SecretArray<32>* master_seed_of(const storage::VaultRecord& record) {
  if (const auto* m = std::get_if<storage::MasterSeed>(&record.secret)) return &m->seed;
  return nullptr;
}

EngineResult<relay::SignedAccountCreation> account_creation(Engine& engine, const records::AccountName& name,
                                                            const PasswordRegistration& registration,
                                                            const identity::IdentityKeys& keys,
                                                            const identity::AccountState& state,
                                                            const olm::Account& device_state, const Id16& device_id,
                                                            const SecretArray<32>& master_seed) {
  // One clock reading: the certificate's issue time and the registration's
  // time are the same value.
  const uint64_t now = engine.now_ms();
  records::Registration reg;
  reg.identity_key = keys.identity_key();
  reg.x25519_key = identity::identity_x25519_public_key(keys);
  reg.relay_id = engine.config().relay_id;
  reg.device_cert = identity::issue_device_cert(device_state, keys, device_id, now);
  reg.username = ORV_TRY(identity::own_username(state));
  reg.registered_at = now;

  records::AccountCreation creation;
  creation.account_name = name;
  creation.registration_upload = Bytes(registration.upload.begin(), registration.upload.end());
  creation.registration_id = registration.registration_id;
  creation.key_backup = ORV_TRY(seal_relay_key_backup(registration.export_key, keys.identity_key(), master_seed));
  creation.registration = records::sign_registration(std::move(reg), keys.signing());
  creation.profile = ORV_TRY(identity::sign_own_profile(state, keys, now));
  return records::sign_account_creation(std::move(creation), keys.signing());
}

EngineResult<void> post_new_account(Engine& engine, const records::AccountName& name,
                                    const PasswordRegistration& registration, const identity::IdentityKeys& keys,
                                    const identity::AccountState& state, const olm::Account& device_state,
                                    const Id16& device_id, const SecretArray<32>& master_seed,
                                    std::stop_token stop) {
  const relay::SignedAccountCreation creation =
      ORV_TRY(account_creation(engine, name, registration, keys, state, device_state, device_id, master_seed));
  auto posted = engine.relay().post_account_create(stop, creation);
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

EngineResult<SecretArray<32>> pending_phrase_key(const SecretArray<32>& master_seed) {
  auto key = storage::hkdf_sha256_32(ByteView(), master_seed.span(), as_bytes("orvane/v1/pending-phrase-key"));
  if (!key) return Err(EngineError::crypto());
  return std::move(key).value();
}

void remove_created_account(Engine& engine, CreatedUpTo reached) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  const auto at_least = [reached](CreatedUpTo step) { return static_cast<int>(reached) >= static_cast<int>(step); };
  if (at_least(CreatedUpTo::kStore)) {
    const std::string db = storage::join_path(dir, storage::store_file_name(identity::kMainIdentity));
    (void)fs.remove(db);
    for (std::string_view suffix : storage::kStoreSiblingSuffixes) (void)fs.remove(db + std::string(suffix));
  }
  if (at_least(CreatedUpTo::kAccountState)) (void)storage::shred_file(fs, storage::account_state_path(dir, 0));
  if (at_least(CreatedUpTo::kDeviceState)) (void)storage::shred_file(fs, storage::device_state_path(dir, 0));
  if (at_least(CreatedUpTo::kSeedFile)) (void)storage::shred_file(fs, storage::join_path(dir, std::string(storage::kSeedFile)));
  if (at_least(CreatedUpTo::kVault)) (void)storage::shred_file(fs, storage::join_path(dir, std::string(storage::kVaultFile)));
  if (at_least(CreatedUpTo::kPhrase)) (void)storage::remove_pending_phrase(fs, dir);
}

void install_replacing(Engine& engine, SessionGuard& guard, UnlockedSession session) {
  end_if_unlocked(engine, guard);
  engine.install_session(guard, std::move(session));
}

}  // namespace internal

using internal::CreatedUpTo;

EngineResult<UnlockedSession> create_local_account(Engine& engine, olm::Account device_state,
                                                   identity::LocalAccountState account_state,
                                                   const records::AccountName& account_name, ByteView password,
                                                   const SecretArray<32>& master_seed, const Id16& device_id,
                                                   bool relay_registered, ByteView pending_phrase) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;

  // An existing account is never touched. Anything else of an earlier
  // account (files a wipe or a crash left behind) goes before the first new
  // file is written, so the new account inherits none of it.
  if (ORV_TRY(engine.vault_present())) return Err(EngineError::vault_exists());
  if (auto wiped = storage::wipe_vault_files(fs, dir); !wiped) return Err(storage::to_engine_error(wiped.error()));

  storage::VaultRecord record;
  record.secret = storage::MasterSeed{master_seed.clone()};
  record.account_name = account_name.str();
  record.identity_indexes = {identity::kMainIdentity};
  record.device_id = device_id;
  record.active_identity = identity::kMainIdentity;
  record.relay_registered = relay_registered;
  identity::IdentityKeys keys = ORV_TRY(identity::identity_keys_of(master_seed, identity::kMainIdentity));

  CreatedUpTo reached = CreatedUpTo::kNothing;
  auto fail = [&](EngineError e) -> EngineResult<UnlockedSession> {
    internal::remove_created_account(engine, reached);
    return Err(e);
  };
  // The phrase goes first: a vault without it would be an account whose
  // phrase nobody can show any more.
  if (!pending_phrase.empty()) {
    const SecretArray<32> phrase_key = ORV_TRY(internal::pending_phrase_key(master_seed));
    reached = CreatedUpTo::kPhrase;
    if (auto s = storage::save_pending_phrase(fs, dir, phrase_key, pending_phrase); !s) return fail(s.error());
  }

  auto created = engine.run_blocking(
      [&fs, dir, pw = internal::password_copy(password), params = engine.config().vault_kdf,
       rec = record.clone()]() mutable {
        return storage::job_create(fs, dir, std::move(pw), params, std::move(rec));
      });
  // A refused creation wrote nothing: in particular an existing account's
  // files are never touched.
  if (!created) return fail(created.error());
  storage::OpenedVault opened = std::move(created).value();

  // The creation wrote "vault.key.seed" and then "vault.bin".
  reached = CreatedUpTo::kSeedFile;

  reached = CreatedUpTo::kDeviceState;
  if (auto s = storage::save_device_state(device_state, fs, dir, opened.vault_key, identity::kMainIdentity); !s) {
    return fail(storage::device_state_engine_error(s.error()));
  }
  reached = CreatedUpTo::kAccountState;
  if (auto s = storage::save_account_state_file(account_state, fs, dir, opened.vault_key, identity::kMainIdentity);
      !s) {
    return fail(s.error());
  }
  reached = CreatedUpTo::kStore;
  auto store = storage::Store::open(fs, dir, identity::kMainIdentity, keys.storage_key());
  if (!store) return fail(EngineError::storage());

  const Id16 identity_device = identity::identity_device_id(opened.vault_key, device_id, identity::kMainIdentity);
  identity::IdentityContext context{identity::kMainIdentity, std::move(keys),        identity_device,
                                    std::move(store).value(), std::move(account_state), std::move(device_state)};
  return UnlockedSession(std::move(opened.vault_key), std::move(opened.record), std::move(context));
}

namespace {

// sync_within_budget runs the account sync under `outer` and a timer that
// stops it once kUnlockSyncBudget has passed; a cut sync ends as one whose
// relay could not be reached.
EngineResult<void> sync_within_budget(Engine& engine, UnlockedSession& session, std::stop_token outer) {
  std::stop_source cut;
  std::stop_callback forward(outer, [&cut] { cut.request_stop(); });
  std::jthread timer([&cut, deadline = conc::deadline_after(kUnlockSyncBudget)](std::stop_token own) {
    if (conc::sleep_until(deadline, own)) cut.request_stop();
  });
  auto synced = engine.account_sync().sync_account(engine, session, cut.get_token());
  // A sync that ended in time stays as it ended, however late the timer.
  timer.request_stop();
  timer.join();
  return synced;
}

}  // namespace

EngineResult<UnlockedSession> enter_unlocked(Engine& engine, storage::OpenedVault opened, std::stop_token stop) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  storage::VaultRecord record = std::move(opened.record);
  uint32_t active = identity::kMainIdentity;
  if (!record.identity_indexes.empty()) {
    active = *std::min_element(record.identity_indexes.begin(), record.identity_indexes.end());
  }
  record.active_identity = active;

  // A device state that is gone means a fresh Olm account for this device,
  // which the relay does not know yet: the registration is outstanding again.
  const bool device_state_missing = [&] {
    auto info = fs.stat(storage::device_state_path(dir, active));
    return info ? !info->exists : info.error().not_found();
  }();
  // The flag is cleared on disk before the fresh account is saved: a crash
  // in between must leave the registration outstanding, never a device
  // state the relay has not seen under a flag that says it has.
  if (device_state_missing) {
    record.relay_registered = false;
    if (auto w = storage::rewrite_vault_body(fs, dir, opened.vault_key, record); !w) {
      return Err(storage::to_engine_error(w.error()));
    }
  }
  identity::IdentityContext context = ORV_TRY(identity::open_identity(fs, dir, opened.vault_key, record, active));

  UnlockedSession session(std::move(opened.vault_key), std::move(record), std::move(context));
  engine.session_cache().clear_session();
  auto synced = sync_within_budget(engine, session, std::move(stop));
  session.set_online(synced.has_value());
  if (!synced && relay_ended_session(synced.error())) {
    note_relay_refusal(engine, synced.error());
    engine.session_cache().clear_session();
    return Err(synced.error());
  }
  if (synced) (void)storage::remove_revoked_mark(fs, dir);
  engine.session_work().resume_trust(engine, session);
  return session;
}

bool relay_ended_session(const EngineError& e) {
  return e.kind() == records::EngineErrorKind::kRelay &&
         (e.relay_code() == records::RelayErrorCode::kAccountSuspended ||
          e.relay_code() == records::RelayErrorCode::kDeviceRevoked);
}

void note_relay_refusal(Engine& engine, const EngineError& e) {
  if (e.kind() != records::EngineErrorKind::kRelay || e.relay_code() != records::RelayErrorCode::kDeviceRevoked) {
    return;
  }
  (void)storage::write_revoked_mark(engine.file_system(), engine.config().data_dir);
}

void lock_after_refusal(Engine& engine, const EngineError& e) {
  note_relay_refusal(engine, e);
  lock_engine(engine);
}

namespace {

bool name_taken(const EngineError& e) {
  return e.kind() == records::EngineErrorKind::kRelay && e.relay_code() == records::RelayErrorCode::kAccountNameTaken;
}

}  // namespace

bool register_account_on_relay(Engine& engine, UnlockedSession& session, ByteView password, std::stop_token stop) {
  if (!session.online() || session.password_account()) return false;
  if (!storage::require_main_device(engine.file_system(), engine.config().data_dir, &session.vault_record())) {
    return false;
  }
  const SecretArray<32>* seed = internal::master_seed_of(session.vault_record());
  auto name = records::AccountName::from_decoded(session.vault_record().account_name);
  if (seed == nullptr || !name) {
    session.set_password_account(false);
    return false;
  }
  const identity::IdentityContext& id = session.identity();
  // The relay answered that it does not hold this account (the sync asked),
  // so a name it calls taken is another account's.
  auto registration = register_password(engine, *name, password, std::nullopt, stop);
  if (!registration) {
    session.set_password_account(false);
    return name_taken(registration.error());
  }
  auto posted = internal::post_new_account(engine, *name, *registration, id.keys, id.account.state,
                                           id.device_state, id.device_id, *seed, stop);
  session.set_password_account(posted.has_value());
  return !posted && name_taken(posted.error());
}

namespace internal {

AccountNotice opening_notice(bool taken, bool change_undone, bool changed_elsewhere) {
  if (taken) return AccountNotice::kAccountNameTaken;
  if (change_undone) return AccountNotice::kPasswordChangeUndone;
  if (changed_elsewhere) return AccountNotice::kPasswordChangedElsewhere;
  return AccountNotice::kNone;
}

}  // namespace internal

namespace {

// PasswordWatch: inner's checks, then heard_password_change. Only passes
// touch judged_, one at a time under the session lock; it is atomic so that
// the watch, shared between the pass threads, needs no lock of its own.
class PasswordWatch final : public AccountWatch {
 public:
  explicit PasswordWatch(std::shared_ptr<AccountWatch> inner) : inner_(std::move(inner)) {}

  void watch_account(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                     std::stop_token stop) override {
    // After inner's checks, whose relay requests may have renewed the token.
    if (inner_) inner_->watch_account(engine, session, events, stop);
    uint64_t judged = judged_.load(std::memory_order_acquire);
    const bool heard = internal::heard_password_change(engine, session, judged);
    judged_.store(judged, std::memory_order_release);
    if (heard) events.push_back(event::AccountNotice{AccountNotice::kPasswordChangedElsewhere});
  }

 private:
  const std::shared_ptr<AccountWatch> inner_;
  std::atomic<uint64_t> judged_{0};
};

}  // namespace

std::shared_ptr<AccountWatch> watch_password_too(std::shared_ptr<AccountWatch> inner) {
  return std::make_shared<PasswordWatch>(std::move(inner));
}

EngineResult<SessionInfo> adopt_account_password(Engine& engine, ByteView password, std::stop_token stop) {
  if (!password_acceptable(std::string_view(reinterpret_cast<const char*>(password.data()), password.size()))) {
    return Err(EngineError::invalid_input(kPasswordField));
  }
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  ORV_TRY(storage::require_main_device(fs, dir, &session->vault_record()));
  auto name = records::AccountName::from_decoded(session->vault_record().account_name);
  if (!name) return Err(EngineError::internal());
  // Read before the login: a change made elsewhere after it is told again
  // at the next sign-in instead of being taken as known.
  const std::optional<uint64_t> version = ORV_TRY(internal::password_version_now(engine, *session, stop));
  // A wrong password, or the relay out of reach, changes nothing here.
  auto rekeyed = adopt_relay_password(engine, *name, password, stop);
  if (!rekeyed) return Err(rekeyed.error());
  internal::drop_pending_password(engine);
  internal::keep_password_version(engine, *session, version);
  session->set_password_changed_elsewhere(false);
  return session_info(*session);
}

EngineResult<SessionInfo> choose_account_name(Engine& engine, std::string_view account_name, ByteView password,
                                              std::stop_token stop) {
  const records::AccountName name = ORV_TRY(identity::checked_account_name(account_name));
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  ORV_TRY(storage::require_main_device(fs, dir, &session->vault_record()));
  // The password must be this device's: it becomes the relay's too.
  ORV_TRY(internal::open_vault_either(engine, password));
  if (!session->online()) return Err(EngineError::relay_unreachable());
  if (session->password_account()) return Err(EngineError::invalid_input(records::field::kAccountName));
  const std::string before = session->vault_record().account_name;
  session->set_account_name(name.str());
  if (auto saved = session->save_vault(fs, dir); !saved) {
    session->set_account_name(before);
    return Err(saved.error());
  }
  const bool taken = register_account_on_relay(engine, *session, password, stop);
  if (!session->password_account()) {
    // The name stays chosen on this device; the next unlock tries it again
    // unless the relay said it is held.
    if (taken) return Err(EngineError::relay(records::RelayErrorCode::kAccountNameTaken));
    return Err(EngineError::relay_unreachable());
  }
  return session_info(*session);
}

EngineResult<SessionInfo> unlock_engine(Engine& engine, ByteView password, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  ORV_TRY(engine.refuse_if_retired(guard));
  if (!ORV_TRY(engine.vault_present())) return Err(EngineError::no_vault());
  // No vault is made with an empty password; say so instead of stretching it.
  if (password.empty()) return Err(EngineError::invalid_input(kPasswordField));
  internal::OpenedEither opened = ORV_TRY(internal::open_vault_either(engine, password));
  // The password is right: the old session ends the way a lock ends it
  // before the new one starts.
  internal::end_if_unlocked(engine, guard);
  UnlockedSession session = ORV_TRY(enter_unlocked(engine, std::move(opened.vault), stop));
  // Read from the sign-in the account sync just made, before anything
  // below changes the relay's record.
  const bool elsewhere = internal::password_changed_elsewhere(engine, session);
  session.set_password_changed_elsewhere(elsewhere);
  const bool taken = register_account_on_relay(engine, session, password, stop);
  // A change whose answer never came is settled now; if it cannot be, both
  // passwords keep opening this device until it is.
  auto settled = internal::settle_pending_password(engine, session, password, opened.by_pending, stop);
  SessionInfo info = session_info(session);
  info.notice = internal::opening_notice(taken, settled && *settled && !opened.by_pending, elsewhere);
  engine.install_session(guard, std::move(session));
  return info;
}

}  // namespace orv::engine
