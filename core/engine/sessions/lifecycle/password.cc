/*
 * Runs the client half of the OPAQUE exchange with the relay, and seals or opens the master seed
 * under the key that exchange yields. register_password and password_login share one path: a start
 * step here, a relay request, then the costly finish on the blocking pool; the login sends one
 * more message after that. The client state made by a start step is used up by the matching
 * finish, which needs the same password again. Finish steps fail with a PasswordErrorKind, which
 * the run_ wrappers turn into an EngineError. A login recovers the export key its registration
 * produced, so a backup sealed at registration opens after a later login.
 */
#include "core/engine/sessions/lifecycle/password.h"

#include <cstring>


namespace orv::engine {

using records::RelayErrorCode;

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a case. The return after it serves only values outside the enum.
EngineError password_kind_to_engine_error(PasswordErrorKind kind) {
  switch (kind) {
    case PasswordErrorKind::kInvalidInput:
      return EngineError::invalid_input(kPasswordField);
    case PasswordErrorKind::kWrongPassword:
      return EngineError::wrong_password();
    case PasswordErrorKind::kBadRelayMessage:
    case PasswordErrorKind::kRelayUntrusted:
      return EngineError::relay_untrusted();
    case PasswordErrorKind::kCrypto:
      return EngineError::crypto();
  }
  return EngineError::crypto();
}

// Length is judged in characters, not bytes: "pässwörd" is 10 bytes but 8 scalars and passes,
// while seven "é" are 14 bytes and fail. The bytes are not checked to be valid UTF-8. The drivers
// below do not call this, so a caller setting a new password has to, as change_password does.
bool password_acceptable(std::string_view password) {
  if (password.size() > 1024) return false;
  size_t scalars = 0;
  for (unsigned char c : password) {
    if ((c & 0xC0) != 0x80) ++scalars;
  }
  return scalars >= 8;
}

Result<crypto::Argon2Params, EngineError> check_password_kdf_params(const PasswordKdfParams& p) {
  // Lanes is bounded before it is multiplied. Four lanes need at least 32 KiB, and the memory cap
  // of 1,048,576 KiB in effect limits lanes to 131,072, well below their own bound.
  const bool ok = p.memory_kib <= 1'048'576 && p.memory_kib >= 8 && p.lanes >= 1 && p.lanes <= 16'777'215 &&
                  static_cast<uint64_t>(p.memory_kib) >= 8ull * p.lanes && p.time_cost >= 1 && p.time_cost <= 16;
  if (!ok) return Err(EngineError::invalid_input(records::field::kPasswordKdf));
  return crypto::Argon2Params{p.memory_kib, p.time_cost, p.lanes};
}

// Both finish steps take their configuration from here, so registration and login can differ in
// nothing but the costs passed in.
opaque::Config password_protocol_config(const crypto::Argon2Params& costs) {
  return opaque::Config{Bytes(), opaque::argon2id_ksf(costs)};
}

Result<RegistrationStart, EngineError> start_password_registration(ByteView password) {
  auto started = opaque::client_registration_start(password);
  if (!started) return Err(EngineError::crypto());
  return RegistrationStart{std::move(started->state), started->request};
}

Result<RegistrationFinish, PasswordErrorKind> finish_password_registration(opaque::RegistrationClientState&& state,
                                                                           ByteView password, ByteView response,
                                                                           const PasswordKdfParams& params) {
  // Checked first, so a reply of the wrong size is refused before any time or memory goes into
  // stretching the password.
  if (response.size() != opaque::kRegistrationResponseSize) return Err(PasswordErrorKind::kBadRelayMessage);
  auto costs = check_password_kdf_params(params);
  if (!costs) return Err(PasswordErrorKind::kCrypto);
  auto done = opaque::client_registration_finish(std::move(state), password, response,
                                                 password_protocol_config(*costs));
  if (!done) {
    // Key stretching and random numbers fail on this device, so they count as kCrypto; whatever
    // else the finish rejects is put down to the relay's reply.
    return Err(done.error() == opaque::Error::kKsfFailed || done.error() == opaque::Error::kRandomFailed
                   ? PasswordErrorKind::kCrypto
                   : PasswordErrorKind::kBadRelayMessage);
  }
  return RegistrationFinish{done->upload, std::move(done->export_key)};
}

Result<LoginStart, EngineError> start_password_login(ByteView password) {
  auto started = opaque::client_login_start(password);
  if (!started) return Err(EngineError::crypto());
  return LoginStart{std::move(started->state), started->ke1};
}

Result<LoginFinish, PasswordErrorKind> finish_password_login(opaque::LoginClientState&& state, ByteView password,
                                                             ByteView response, const PasswordKdfParams& params) {
  if (response.size() != opaque::kKe2Size) return Err(PasswordErrorKind::kBadRelayMessage);
  auto costs = check_password_kdf_params(params);
  if (!costs) return Err(PasswordErrorKind::kCrypto);
  auto done = opaque::client_login_finish(std::move(state), password, response, password_protocol_config(*costs));
  if (!done) {
    switch (done.error()) {
      // Costs other than those used at registration also end here: they stretch the same password
      // to a different key, so a changed vault_kdf looks to the user like a wrong password.
      case opaque::Error::kAuthenticationFailed:
        return Err(PasswordErrorKind::kWrongPassword);
      case opaque::Error::kBadMessage:
        return Err(PasswordErrorKind::kBadRelayMessage);
      default:
        return Err(PasswordErrorKind::kCrypto);
    }
  }
  return LoginFinish{done->ke3, std::move(done->export_key)};
}

EngineResult<RegistrationFinish> run_registration_finish(Engine& engine, opaque::RegistrationClientState state,
                                                         SecretBuffer password, Bytes response,
                                                         PasswordKdfParams params) {
  // The job owns its inputs; the password copy is wiped when the job (and
  // with it the buffer) is destroyed, whether or not it ran.
  return engine.run_blocking(
      [state = std::move(state), password = std::move(password), response = std::move(response),
       params]() mutable -> EngineResult<RegistrationFinish> {
        auto r = finish_password_registration(std::move(state), password.span(), response, params);
        // Wiped before the result is looked at, so the failure path is covered too and the bytes
        // do not wait for the job to be destroyed.
        secure_wipe(password.data(), password.size());
        if (!r) return Err(password_kind_to_engine_error(r.error()));
        return std::move(r).value();
      });
}

EngineResult<LoginFinish> run_login_finish(Engine& engine, opaque::LoginClientState state, SecretBuffer password,
                                           Bytes response, PasswordKdfParams params) {
  return engine.run_blocking(
      [state = std::move(state), password = std::move(password), response = std::move(response),
       params]() mutable -> EngineResult<LoginFinish> {
        auto r = finish_password_login(std::move(state), password.span(), response, params);
        secure_wipe(password.data(), password.size());
        if (!r) return Err(password_kind_to_engine_error(r.error()));
        return std::move(r).value();
      });
}

namespace {

// Converts to the relay's own name type. Both drivers do this before their first request, so a
// name that type refuses never reaches the relay.
Result<relay::AccountName, EngineError> relay_account_name(const records::AccountName& name) {
  auto n = relay::AccountName::from_decoded(name.str());
  if (!n) return Err(EngineError::invalid_input(records::field::kAccountName));
  return *n;
}

}  // namespace

// This alone does not change the account's password: the caller still has to send the upload
// together with registration_id, as the password change does in its put_password request.
EngineResult<PasswordRegistration> register_password(Engine& engine, const records::AccountName& account_name,
                                                     ByteView password, std::optional<relay::KeyRef> token,
                                                     std::stop_token stop) {
  RegistrationStart started = ORV_TRY(start_password_registration(password));
  relay::PasswordStartRequest request;
  request.account_name = ORV_TRY(relay_account_name(account_name));
  request.message = Bytes(started.request.begin(), started.request.end());
  auto reply = engine.relay().post_password_register_start(stop, token, request);
  if (!reply) return Err(engine_error_from_relay(reply.error()));
  // The job gets its own copy of the password, since the caller's view is only borrowed.
  RegistrationFinish finished =
      ORV_TRY(run_registration_finish(engine, std::move(started.state), SecretBuffer(password),
                                      std::move(reply->message), engine.config().vault_kdf));
  // Only the message was moved out of the reply, so registration_id is still intact here.
  return PasswordRegistration{finished.upload, reply->registration_id, std::move(finished.export_key)};
}

EngineResult<PasswordLogin> password_login(Engine& engine, const records::AccountName& account_name,
                                           ByteView password, std::stop_token stop) {
  LoginStart started = ORV_TRY(start_password_login(password));
  relay::PasswordStartRequest request;
  request.account_name = ORV_TRY(relay_account_name(account_name));
  request.message = Bytes(started.request.begin(), started.request.end());
  auto reply = engine.relay().post_password_login_start(stop, request);
  if (!reply) return Err(engine_error_from_relay(reply.error()));
  // A password that does not authenticate the relay's reply returns here, and no finish request is
  // sent.
  LoginFinish finished = ORV_TRY(run_login_finish(engine, std::move(started.state), SecretBuffer(password),
                                                  std::move(reply->message), engine.config().vault_kdf));
  relay::LoginFinishRequest finish;
  finish.login_id = reply->login_id;
  finish.message = Bytes(finished.finalization.begin(), finished.finalization.end());
  auto released = engine.relay().post_password_login_finish(stop, finish);
  if (!released) {
    const relay::RelayFailure& f = released.error();
    // Only this refusal may become WrongPassword. change_password reads that answer as the relay
    // still holding the old password and may then delete the pending change, so a timeout or
    // another refusal has to keep its own error.
    if (f.kind == relay::RelayFailureKind::kRefused && f.code == RelayErrorCode::kUnauthorized) {
      return Err(EngineError::wrong_password());
    }
    return Err(engine_error_from_relay(f));
  }
  return PasswordLogin{std::move(released->username), released->identity_key, std::move(released->key_backup),
                       std::move(finished.export_key)};
}

EngineResult<records::KeyBackup> seal_relay_key_backup(const opaque::ExportKey& export_key,
                                                       const Key32& main_identity,
                                                       const SecretArray<32>& master_seed) {
  auto sealed = storage::seal_key_backup(export_key.span(), main_identity, master_seed);
  if (!sealed) return Err(EngineError::crypto());
  records::KeyBackup out;
  out.nonce = sealed->nonce;
  out.ciphertext = Bytes(sealed->ciphertext.begin(), sealed->ciphertext.end());
  return out;
}

// main_identity has to be the key the backup was sealed with, or the box does not open.
EngineResult<SecretArray<32>> open_relay_key_backup(const opaque::ExportKey& export_key, const Key32& main_identity,
                                                    const records::KeyBackup& backup) {
  storage::KeyBackup sealed;
  // Must come before the memcpy, which copies the fixed array's full size: a shorter ciphertext
  // would be read past its end, and a longer one silently cut.
  if (backup.ciphertext.size() != sealed.ciphertext.size()) return Err(EngineError::relay_untrusted());
  sealed.nonce = backup.nonce;
  std::memcpy(sealed.ciphertext.data(), backup.ciphertext.data(), sealed.ciphertext.size());
  auto seed = storage::open_key_backup(export_key.span(), main_identity, sealed);
  if (!seed) {
    return Err(seed.error() == storage::CryptoError::kBoxOrBackup ? EngineError::relay_untrusted()
                                                                  : EngineError::crypto());
  }
  return std::move(seed).value();
}

}  // namespace orv::engine
