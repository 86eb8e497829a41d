// The password change: "vault.next" first, then the relay's password
// record, then "vault.bin" under the new password; and the settling of a
// change whose answer never came (internal/lifecycle_util.h).
#include "core/engine/sessions/lifecycle/internal/lifecycle_util.h"

#include <algorithm>

#include "core/crypto/aead.h"
#include "core/crypto/random.h"
#include "core/engine/sessions/lifecycle/lifecycle.h"
#include "core/storage/keys.h"
#include "core/storage/sealed_file.h"
#include "core/storage/vault_jobs.h"

namespace orv::engine {

namespace {

std::string pending_path(const std::string& dir) { return storage::join_path(dir, storage::kPendingVaultFile); }

bool has_pending_file(fs::FileSystem& fs, const std::string& dir) {
  auto info = fs.stat(pending_path(dir));
  return info && info->exists && info->regular;
}

std::string_view text_of(const SecretBuffer& b) {
  return b.empty() ? std::string_view() : std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

void put_le32(uint8_t* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16 |
         static_cast<uint32_t>(in[3]) << 24;
}

Bytes pending_aad(ByteView head) {
  Bytes aad(internal::kPendingPasswordAad.begin(), internal::kPendingPasswordAad.end());
  aad.insert(aad.end(), head.begin(), head.end());
  return aad;
}

// MainDevice is what the relay's password record is changed as: the main
// identity's keys and this installation's device id, whichever identity is
// active, because the relay keeps the password account under the main
// identity and a new device opens the backup against the main identity's
// key.
struct MainDevice {
  bool active = false;
  const identity::IdentityKeys* session_keys = nullptr;  // the active identity's, when it is the main one
  std::optional<identity::IdentityKeys> derived;          // else derived from the master seed
  Id16 device{};
  const identity::IdentityKeys& keys() const { return derived ? *derived : *session_keys; }
};

EngineResult<MainDevice> main_device(UnlockedSession& session, const SecretArray<32>& master) {
  MainDevice out;
  out.active = session.identity().index == identity::kMainIdentity;
  if (out.active) {
    out.session_keys = &session.identity().keys;
    out.device = session.identity().device_id;
  } else {
    out.derived.emplace(ORV_TRY(identity::identity_keys_of(master, identity::kMainIdentity)));
    // Identity 0 uses the installation's own device id.
    out.device = session.vault_record().device_id;
  }
  return out;
}

// main_token is a relay session token for the main identity's device. With
// the main identity active it is the cached session's; with a burner active
// the cache holds the burner's session, so the main device authenticates on
// its own without touching the cache.
RelayResult<SessionToken> main_token(Engine& engine, const MainDevice& main, std::stop_token stop) {
  if (main.active) return engine.session_cache().relay_session_token(stop, main.keys(), main.device, false);
  auto fresh = engine.session_cache().authenticate_device(stop, main.keys(), main.device);
  if (!fresh) return Err(fresh.error());
  return std::move(fresh->token);
}

// new_password_record registers password with the relay and seals the
// master seed under its export key: the request that makes it the
// account's password. Nothing on the relay changes until it is sent.
EngineResult<relay::PasswordChangeRequest> new_password_record(Engine& engine, const MainDevice& main,
                                                               const records::AccountName& name,
                                                               const SecretArray<32>& master, ByteView password,
                                                               std::stop_token stop) {
  auto token = main_token(engine, main, stop);
  if (!token) return Err(engine_error_from_relay(token.error()));
  PasswordRegistration registration =
      ORV_TRY(register_password(engine, name, password, relay::KeyRef(token->span()), stop));
  relay::PasswordChangeRequest change;
  change.registration_upload = Bytes(registration.upload.begin(), registration.upload.end());
  change.registration_id = registration.registration_id;
  change.key_backup = ORV_TRY(seal_relay_key_backup(registration.export_key, main.keys().identity_key(), master));
  return change;
}

// send_password_record replaces the relay's password record.
relay::RelayResult<void> send_password_record(Engine& engine, const MainDevice& main,
                                              const relay::PasswordChangeRequest& change, std::stop_token stop) {
  auto token = main_token(engine, main, stop);
  if (!token) return Err(token.error());
  return engine.relay().put_password(stop, relay::KeyRef(token->span()), change);
}

struct AccountKeys {
  const SecretArray<32>* master = nullptr;
  records::AccountName name;
};

EngineResult<AccountKeys> account_keys(const UnlockedSession& session) {
  const SecretArray<32>* master = internal::master_seed_of(session.vault_record());
  auto name = records::AccountName::from_decoded(session.vault_record().account_name);
  if (master == nullptr || !name) return Err(EngineError::internal());
  return AccountKeys{master, std::move(name).value()};
}

// rewrap_vault wraps "vault.bin" under password through the seed file, on
// the blocking pool (the vault's own writer, which keeps its companion
// files in step).
EngineResult<void> rewrap_vault(Engine& engine, const SecretArray<32>& master, ByteView password) {
  auto wrap_key = storage::seed_wrap_key(master);
  if (!wrap_key) return Err(EngineError::crypto());
  fs::FileSystem& fs = engine.file_system();
  return engine.run_blocking([&fs, dir = engine.config().data_dir, key = std::move(wrap_key).value(),
                              pw = internal::password_copy(password)]() mutable -> EngineResult<void> {
    ORV_TRY(storage::job_reset_with_seed(fs, dir, std::move(key), std::move(pw)));
    return Ok();
  });
}

std::string version_path(const std::string& dir) {
  return storage::join_path(dir, storage::kPasswordVersionFile);
}

SecretArray<32> version_key(const UnlockedSession& session) {
  return storage::vault_subkey(session.vault_key(), as_bytes("password-version"));
}

std::optional<uint64_t> known_password_version(Engine& engine, const UnlockedSession& session) {
  auto plain = storage::read_sealed_file(engine.file_system(), version_path(engine.config().data_dir),
                                         storage::kKindPasswordVersion, version_key(session));
  if (!plain || plain->size() != 8) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v |= static_cast<uint64_t>(plain->data()[i]) << (8 * i);
  return v;
}

// signed_in_version is the version the session's own sign-in heard: only
// the main identity's sign-in names one, and only a main device keeps it.
std::optional<std::optional<uint64_t>> signed_in_version(Engine& engine, const UnlockedSession& session) {
  if (internal::master_seed_of(session.vault_record()) == nullptr) return std::nullopt;
  if (session.identity().index != identity::kMainIdentity) return std::nullopt;
  auto answer = engine.session_cache().last_sign_in(session.identity().keys.identity_key());
  if (!answer) return std::nullopt;
  return answer->password_version;
}

}  // namespace

namespace internal {

void keep_password_version(Engine& engine, const UnlockedSession& session, std::optional<uint64_t> version) {
  fs::FileSystem& fs = engine.file_system();
  const std::string path = version_path(engine.config().data_dir);
  if (version) {
    std::array<uint8_t, 8> bytes{};
    for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(*version >> (8 * i));
    if (storage::write_sealed_file(fs, path, storage::kKindPasswordVersion, version_key(session), bytes)) return;
  }
  (void)storage::shred_file(fs, path);
}

bool password_changed_elsewhere(Engine& engine, const UnlockedSession& session) {
  auto heard = signed_in_version(engine, session);
  if (!heard || !*heard) return false;
  // A change of this device's own that is not settled may be what the
  // relay holds; settling it makes its version the known one.
  if (has_pending_file(engine.file_system(), engine.config().data_dir)) return false;
  const std::optional<uint64_t> known = known_password_version(engine, session);
  if (!known) {
    keep_password_version(engine, session, *heard);
    return false;
  }
  return *known != **heard;
}

std::optional<uint64_t> own_version(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  auto now = password_version_now(engine, session, stop);
  if (now) return *now;
  // The answer heard before this device's change names the record it
  // replaced: were it read once the known version is forgotten, it would
  // be taken as known and the change's own version told as one made
  // elsewhere.
  engine.session_cache().forget_sign_in();
  return std::nullopt;
}

bool heard_password_change(Engine& engine, UnlockedSession& session, uint64_t& judged) {
  if (session.password_changed_elsewhere()) return false;
  auto answer = engine.session_cache().last_sign_in(session.identity().keys.identity_key());
  if (!answer || answer->serial == judged) return false;
  judged = answer->serial;
  if (!password_changed_elsewhere(engine, session)) return false;
  session.set_password_changed_elsewhere(true);
  return true;
}

void keep_signed_in_version(Engine& engine, const UnlockedSession& session) {
  auto heard = signed_in_version(engine, session);
  keep_password_version(engine, session, heard ? *heard : std::nullopt);
}

EngineResult<std::optional<uint64_t>> password_version_now(Engine& engine, UnlockedSession& session,
                                                           std::stop_token stop) {
  AccountKeys account = ORV_TRY(account_keys(session));
  const MainDevice main = ORV_TRY(main_device(session, *account.master));
  auto fresh = engine.session_cache().authenticate_device(stop, main.keys(), main.device);
  if (!fresh) return Err(engine_error_from_relay(fresh.error()));
  return fresh->password_version;
}

Bytes encode_pending_password(const storage::VaultKdfParams& params, const std::array<uint8_t, 16>& salt,
                              const crypto::XNonce& nonce, const SecretArray<32>& password_key,
                              const SecretArray<32>& seed_wrap_key) {
  Bytes file(kPendingPasswordHeadSize);
  put_le32(file.data(), params.memory_kib);
  put_le32(file.data() + 4, params.time_cost);
  put_le32(file.data() + 8, params.lanes);
  std::copy(salt.begin(), salt.end(), file.begin() + 12);
  std::copy(nonce.begin(), nonce.end(), file.begin() + 28);
  const Bytes sealed = crypto::xchacha20poly1305_seal(password_key, nonce, pending_aad(ByteView(file).first(28)),
                                                      seed_wrap_key.span());
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

EngineResult<SecretArray<32>> open_pending_password(ByteView file, std::string_view password) {
  if (file.size() != kPendingPasswordFileSize) return Err(EngineError::vault_corrupt());
  const storage::VaultKdfParams params{get_le32(file.data()), get_le32(file.data() + 4), get_le32(file.data() + 8)};
  auto key = storage::derive_vault_kek(password, file.subspan(12, 16), params);
  if (!key) return Err(storage::to_engine_error(key.error()));
  crypto::XNonce nonce;
  std::copy_n(file.begin() + 28, nonce.size(), nonce.begin());
  auto opened = crypto::xchacha20poly1305_open(*key, nonce, pending_aad(file.first(28)),
                                               file.subspan(kPendingPasswordHeadSize));
  if (!opened) return Err(EngineError::wrong_password());
  SecretArray<32> out = SecretArray<32>::from(*opened);
  secure_wipe(opened->data(), opened->size());
  return out;
}

EngineResult<OpenedEither> open_vault_either(Engine& engine, ByteView password) {
  fs::FileSystem& fs = engine.file_system();
  return engine.run_blocking(
      [&fs, dir = engine.config().data_dir, pw = password_copy(password)]() mutable -> EngineResult<OpenedEither> {
        auto opened = storage::open_vault_with_password(fs, dir, text_of(pw));
        if (opened) return OpenedEither{std::move(opened).value(), false};
        const EngineError refused = storage::to_engine_error(opened.error());
        // Only a main device changes its password, and only a password
        // "vault.bin" refuses may be the pending one.
        if (opened.error().kind != storage::VaultErrorKind::kWrongKey || !storage::has_seed_file(fs, dir) ||
            !has_pending_file(fs, dir)) {
          return Err(refused);
        }
        // A pending file that does not read or open is no second password.
        auto file = storage::read_file_or_missing(fs, pending_path(dir));
        if (!file) return Err(refused);
        auto wrap_key = open_pending_password(*file, text_of(pw));
        if (!wrap_key) return Err(refused);
        auto current = storage::open_vault_with_seed(fs, dir, *wrap_key);
        if (!current) return Err(refused);
        return OpenedEither{std::move(current).value(), true};
      });
}

EngineResult<bool> settle_pending_password(Engine& engine, UnlockedSession& session, ByteView password,
                                           bool by_pending, std::stop_token stop) {
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  if (!has_pending_file(fs, dir)) return false;
  if (!session.online()) return Err(EngineError::relay_unreachable());
  AccountKeys account = ORV_TRY(account_keys(session));
  const MainDevice main = ORV_TRY(main_device(session, *account.master));
  const relay::PasswordChangeRequest change =
      ORV_TRY(new_password_record(engine, main, account.name, *account.master, password, stop));
  if (auto put = send_password_record(engine, main, change, stop); !put) {
    return Err(engine_error_from_relay(put.error()));
  }
  const std::optional<uint64_t> version = own_version(engine, session, stop);
  if (by_pending) ORV_TRY(rewrap_vault(engine, *account.master, password));
  keep_password_version(engine, session, version);
  drop_pending_password(engine);
  return true;
}

void drop_pending_password(Engine& engine) {
  (void)storage::shred_file(engine.file_system(), pending_path(engine.config().data_dir));
}

}  // namespace internal

EngineResult<void> change_password(Engine& engine, ByteView old_password, ByteView new_password,
                                   std::stop_token stop) {
  const std::string_view typed(reinterpret_cast<const char*>(new_password.data()), new_password.size());
  if (!password_acceptable(typed)) return Err(EngineError::invalid_input(kPasswordField));

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  fs::FileSystem& fs = engine.file_system();
  const std::string& dir = engine.config().data_dir;
  ORV_TRY(storage::require_main_device(fs, dir, &session->vault_record()));
  const bool by_pending = ORV_TRY(internal::open_vault_either(engine, old_password)).by_pending;
  // An earlier change still pending is settled with the password typed as
  // the old one, so this one starts from one password on both sides.
  if (has_pending_file(fs, dir)) {
    ORV_TRY(internal::settle_pending_password(engine, *session, old_password, by_pending, stop));
  }

  AccountKeys account = ORV_TRY(account_keys(*session));
  const MainDevice main = ORV_TRY(main_device(*session, *account.master));
  auto wrap_key = storage::seed_wrap_key(*account.master);
  if (!wrap_key) return Err(EngineError::crypto());

  // Written before the relay hears of the new password: from here until
  // the change is settled either password opens this device.
  ORV_TRY(engine.run_blocking([&fs, dir, pw = internal::password_copy(new_password),
                               key = std::move(wrap_key).value()]() mutable -> EngineResult<void> {
    auto params = storage::read_vault_file(fs, dir);
    if (!params) return Err(storage::to_engine_error(params.error()));
    std::array<uint8_t, 16> salt{};
    crypto::XNonce nonce{};
    if (!crypto::random_fill(salt) || !crypto::random_fill(nonce)) return Err(EngineError::crypto());
    auto password_key = storage::derive_vault_kek(text_of(pw), salt, *params);
    if (!password_key) return Err(storage::to_engine_error(password_key.error()));
    const Bytes file = internal::encode_pending_password(*params, salt, nonce, *password_key, key);
    if (auto written = storage::write_file_atomic(fs, pending_path(dir), file); !written) {
      return Err(storage::to_engine_error(written.error()));
    }
    return Ok();
  }));

  auto change = new_password_record(engine, main, account.name, *account.master, new_password, stop);
  if (!change) {
    internal::drop_pending_password(engine);
    return Err(change.error());
  }
  auto put = send_password_record(engine, main, *change, stop);
  bool repeated = false;
  if (!put && !internal::relay_refused(put.error()) && !stop.stop_requested()) {
    repeated = true;
    // No answer: the relay may or may not hold the new password. The
    // record's registration is spent either way, so the change is made
    // again with a fresh one, which leaves the new password on the relay
    // whichever it was.
    auto again = new_password_record(engine, main, account.name, *account.master, new_password, stop);
    if (again) put = send_password_record(engine, main, *again, stop);
  }
  if (!put && internal::relay_refused(put.error())) {
    // A refusal is not proof that the relay kept the old password: an
    // earlier copy whose answer was lost may have put the new one in
    // place. The relay settles it: it takes exactly one of the two.
    auto login = password_login(engine, account.name, new_password, stop);
    if (login) {
      put = Ok();
    } else if (login.error().kind() == records::EngineErrorKind::kWrongPassword && !repeated) {
      // The relay holds the old password, and nothing of this change is
      // still on its way to it.
      internal::drop_pending_password(engine);
    }
  }
  if (!put) {
    // Without an answer the change stays pending, to be settled by the
    // next unlock.
    return Err(engine_error_from_relay(put.error()));
  }
  // The relay holds the new password. Its version is read while the change
  // is still pending, so that a stop here leaves it to be settled like any
  // other unanswered step. Should the rewrap fail, the change stays pending
  // and the next unlock settles it.
  const std::optional<uint64_t> version = internal::own_version(engine, *session, stop);
  ORV_TRY(rewrap_vault(engine, *account.master, new_password));
  internal::keep_password_version(engine, *session, version);
  internal::drop_pending_password(engine);
  return Ok();
}

}  // namespace orv::engine
