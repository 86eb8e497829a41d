// The password protocol's client side: the password rule, the Argon2id
// parameter check, OPAQUE registration and login (start steps on the
// calling thread, finish steps on the blocking pool), and the two drivers
// that run an exchange against the relay.
//
// OPAQUE configuration, fixed for the life of every account: the
// ristretto255-SHA512 suite, no context string, the default identities, and
// Argon2id v0x13 (salt 16 zero bytes, 64-byte output) with the engine's
// configured costs as the key-stretching function. Registration and every
// later login must use the same costs, or no login can succeed.
//
// Every copy of a password here lives in a SecretBuffer and is wiped when
// dropped, the copies moved into blocking jobs included; export keys are
// wiped SecretArrays. Nothing is logged.
//
// Thread contract: the start steps and the checks are pure and run on any
// thread; the finish steps stretch the password and run only on the
// engine's blocking pool. The drivers take no engine lock themselves; a
// caller that needs the exchange atomic with local changes holds the session
// lock around them.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/argon2.h"
#include "core/engine/hub/engine.h"
#include "core/opaque/opaque.h"
#include "core/records/account.h"
#include "core/storage/keys.h"

namespace orv::engine {

// PasswordKdfParams: memory in KiB, time cost, lanes (the vault's type).
using PasswordKdfParams = storage::VaultKdfParams;

// PasswordErrorKind: how a client step of the password protocol failed.
enum class PasswordErrorKind : uint8_t {
  kInvalidInput = 0,     // not raised by these steps
  kWrongPassword = 1,    // the login reply does not authenticate under this password
  kBadRelayMessage = 2,  // the relay's reply does not decode, or the registration finish rejects it
  kRelayUntrusted = 3,   // not raised by these steps
  kCrypto = 4,           // a start step failed, or the Argon2id parameters are out of bounds
};

// password_kind_to_engine_error: 0 InvalidInput "password"; 1 WrongPassword;
// 2 and 3 RelayUntrusted; 4 Crypto.
EngineError password_kind_to_engine_error(PasswordErrorKind kind);

inline constexpr std::string_view kPasswordField = "password";

// password_acceptable: at least 8 Unicode scalar values (bytes that are not
// UTF-8 continuation bytes) and at most 1,024 bytes.
bool password_acceptable(std::string_view password);

// check_password_kdf_params gives the Argon2id costs, or InvalidInput
// "password kdf": memory 8..=1,048,576 KiB and at least 8 x lanes, time cost
// 1..=16, lanes 1..=16,777,215.
Result<crypto::Argon2Params, EngineError> check_password_kdf_params(const PasswordKdfParams& params);

// password_protocol_config is the OPAQUE configuration for these costs.
opaque::Config password_protocol_config(const crypto::Argon2Params& costs);

// ---- Client steps.

struct RegistrationStart {
  opaque::RegistrationClientState state;
  opaque::RegistrationRequest request{};
};
// start_password_registration blinds the password; Crypto on failure.
Result<RegistrationStart, EngineError> start_password_registration(ByteView password);

struct RegistrationFinish {
  opaque::RegistrationUpload upload{};
  opaque::ExportKey export_key;
};
// finish_password_registration: a response that does not decode, or that
// the finish rejects, is kBadRelayMessage; refused parameters kCrypto.
Result<RegistrationFinish, PasswordErrorKind> finish_password_registration(opaque::RegistrationClientState&& state,
                                                                           ByteView password, ByteView response,
                                                                           const PasswordKdfParams& params);

struct LoginStart {
  opaque::LoginClientState state;
  opaque::Ke1 request{};
};
// start_password_login makes the first login message; Crypto on failure.
Result<LoginStart, EngineError> start_password_login(ByteView password);

struct LoginFinish {
  opaque::Ke3 finalization{};
  opaque::ExportKey export_key;
};
// finish_password_login: a response that does not decode is
// kBadRelayMessage, refused parameters kCrypto, a response that does not
// authenticate under this password kWrongPassword. The session key OPAQUE
// also yields is dropped (wiped).
Result<LoginFinish, PasswordErrorKind> finish_password_login(opaque::LoginClientState&& state, ByteView password,
                                                             ByteView response, const PasswordKdfParams& params);

// run_registration_finish / run_login_finish own their inputs, run the
// finish step on the engine's blocking pool and convert a failure with
// password_kind_to_engine_error; a job that cannot run is Internal.
EngineResult<RegistrationFinish> run_registration_finish(Engine& engine, opaque::RegistrationClientState state,
                                                         SecretBuffer password, Bytes response,
                                                         PasswordKdfParams params);
EngineResult<LoginFinish> run_login_finish(Engine& engine, opaque::LoginClientState state, SecretBuffer password,
                                           Bytes response, PasswordKdfParams params);

// ---- Drivers.

// PasswordRegistration is what register_password yields.
struct PasswordRegistration {
  opaque::RegistrationUpload upload{};
  Id16 registration_id{};
  opaque::ExportKey export_key;
};

// register_password: the start step, POST /v1/password/register/start (with
// the session token when one is given), then the finish on the blocking
// pool with the engine's costs. Relay failures through
// engine_error_from_relay.
EngineResult<PasswordRegistration> register_password(Engine& engine, const records::AccountName& account_name,
                                                     ByteView password, std::optional<relay::KeyRef> token,
                                                     std::stop_token stop);

// PasswordLogin is what the relay releases to a successful login.
struct PasswordLogin {
  records::Username username;
  Key32 account_key{};
  records::KeyBackup key_backup;
  opaque::ExportKey export_key;
};

// password_login runs the two-message login: the start step, login start,
// the finish on the blocking pool, login finish. A finish the relay refuses
// as Unauthorized is WrongPassword; other relay failures through
// engine_error_from_relay. Takes no engine lock and leaves the relay session
// cache alone.
EngineResult<PasswordLogin> password_login(Engine& engine, const records::AccountName& account_name,
                                           ByteView password, std::stop_token stop);

// ---- Key backup in the relay's form.

// seal_relay_key_backup seals the master seed under the export key, bound to
// the main identity's key; Crypto on failure.
EngineResult<records::KeyBackup> seal_relay_key_backup(const opaque::ExportKey& export_key,
                                                       const Key32& main_identity, const SecretArray<32>& master_seed);
// open_relay_key_backup recovers the master seed: a backup that does not
// open or whose ciphertext is not 48 bytes is RelayUntrusted; a failed key
// derivation Crypto.
EngineResult<SecretArray<32>> open_relay_key_backup(const opaque::ExportKey& export_key, const Key32& main_identity,
                                                    const records::KeyBackup& backup);

}  // namespace orv::engine
