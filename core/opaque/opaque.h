// OPAQUE-3DH (RFC 9807) with ristretto255 and SHA-512: an augmented
// password-authenticated key exchange. The server keeps a registration
// record from which it cannot recover the password, even offline, without
// one key-stretching run per guess; the client proves the password and both
// sides get a session key; the client also gets an export key that only the
// password holder can derive, for keys the server must never see.
//
// Suite: OPRF ristretto255-SHA512 (RFC 9497, mode 0), HKDF-SHA512,
// HMAC-SHA512, SHA-512, 3DH over ristretto255. The key-stretching function
// and the context string are parameters (Config); both sides of an exchange,
// and registration and every later login, must use the same ones.
//
// Message sizes in this suite:
//   registration request   32  blinded element
//   registration response  64  evaluated element | server public key
//   registration record   192  client public key 32 | masking key 64 |
//                              envelope (nonce 32 | auth tag 64)
//   KE1                    96  blinded element | client nonce 32 |
//                              client key share 32
//   KE2                   320  evaluated element | masking nonce 32 |
//                              masked (server public key | envelope) 128 |
//                              server nonce 32 | server key share 32 |
//                              server MAC 64
//   KE3                    64  client MAC
//
// Every function here is pure computation on its arguments (plus the system
// random source) and safe from any thread. The client's finish steps run the
// key-stretching function, which may take most of a second (Argon2id at
// 64 MiB): call them from a blocking worker. States are move-only, wipe their
// secrets on destruction and are consumed by the step that finishes them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/argon2.h"
#include "core/opaque/error.h"

namespace orv::opaque {

inline constexpr size_t kNonceSize = 32;
inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kHashSize = 64;
inline constexpr size_t kMacSize = 64;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 32;
inline constexpr size_t kElementSize = 32;
inline constexpr size_t kEnvelopeSize = kNonceSize + kMacSize;
inline constexpr size_t kOprfSeedSize = kHashSize;
inline constexpr size_t kExportKeySize = kHashSize;
inline constexpr size_t kSessionKeySize = kHashSize;

inline constexpr size_t kRegistrationRequestSize = kElementSize;
inline constexpr size_t kRegistrationResponseSize = kElementSize + kPublicKeySize;
inline constexpr size_t kRegistrationRecordSize = kPublicKeySize + kHashSize + kEnvelopeSize;
inline constexpr size_t kKe1Size = kElementSize + kNonceSize + kPublicKeySize;
inline constexpr size_t kKe2Size = kElementSize + kNonceSize + kPublicKeySize + kEnvelopeSize +
                                   kNonceSize + kPublicKeySize + kMacSize;
inline constexpr size_t kKe3Size = kMacSize;

using RegistrationRequest = std::array<uint8_t, kRegistrationRequestSize>;
using RegistrationResponse = std::array<uint8_t, kRegistrationResponseSize>;
using RegistrationUpload = std::array<uint8_t, kRegistrationRecordSize>;
using Ke1 = std::array<uint8_t, kKe1Size>;
using Ke2 = std::array<uint8_t, kKe2Size>;
using Ke3 = std::array<uint8_t, kKe3Size>;
using ExportKey = SecretArray<kExportKeySize>;
using SessionKey = SecretArray<kSessionKeySize>;

// Ksf is the key-stretching function: it maps the 64-byte OPRF output to 64
// bytes, and is what makes each offline password guess against a stolen
// record expensive. It must be deterministic.
using Ksf = std::function<Result<SecretArray<kHashSize>, Error>(const SecretArray<kHashSize>&)>;

// identity_ksf returns its input. Only for the published test vectors: it
// leaves the record open to cheap offline guessing.
Ksf identity_ksf();

// argon2id_ksf is Argon2id version 0x13 with the given costs, a salt of 16
// zero bytes and a 64-byte output. The salt and the output length are part
// of every record made with it and can never change once records exist. A
// run that libargon2 refuses or cannot allocate for fails with kKsfFailed.
Ksf argon2id_ksf(const crypto::Argon2Params& params);

// Config is what a client binds into an exchange: the context string (goes
// into the key-exchange transcript, so client and server must agree) and the
// key-stretching function.
struct Config {
  Bytes context;
  Ksf ksf;
};

// Identities names the two parties inside the authenticated credentials. An
// empty view stands for the protocol's default, the party's public key.
// Views; the bytes must outlive the call. At most 65,535 bytes each.
struct Identities {
  ByteView client;
  ByteView server;
};

// ---------------------------------------------------------------- client --

// RegistrationClientState holds the OPRF blind between the two client steps
// of a registration. Move-only; wiped when dropped.
class RegistrationClientState {
 public:
  RegistrationClientState() = default;
  RegistrationClientState(RegistrationClientState&&) noexcept = default;
  RegistrationClientState& operator=(RegistrationClientState&&) noexcept = default;

 private:
  friend struct Access;
  SecretArray<32> blind_;
};

struct RegistrationStart {
  RegistrationClientState state;
  RegistrationRequest request;
};

// client_registration_start blinds the password with a fresh scalar. Fails
// with kRandomFailed, or kInvalidInput for a password over 65,535 bytes.
Result<RegistrationStart, Error> client_registration_start(ByteView password);

struct RegistrationFinish {
  RegistrationUpload upload;  // the record the server stores
  ExportKey export_key;
};

// client_registration_finish unblinds the server's response, stretches, and
// makes the record and the export key. The password must be the one given
// to the start step (another gives a record no login can open). kBadMessage
// for a response of the wrong size or with an element that does not decode;
// kKsfFailed; kRandomFailed; kInvalidInput.
Result<RegistrationFinish, Error> client_registration_finish(RegistrationClientState&& state,
                                                             ByteView password,
                                                             ByteView response,
                                                             const Config& config,
                                                             const Identities& ids = {});

// LoginClientState holds the OPRF blind, the client's ephemeral key-share
// secret and KE1 between the two client steps of a login. Move-only; wiped
// when dropped.
class LoginClientState {
 public:
  LoginClientState() = default;
  LoginClientState(LoginClientState&&) noexcept = default;
  LoginClientState& operator=(LoginClientState&&) noexcept = default;

 private:
  friend struct Access;
  SecretArray<32> blind_;
  SecretArray<32> keyshare_secret_;
  Ke1 ke1_{};
};

struct LoginStart {
  LoginClientState state;
  Ke1 ke1;
};

// client_login_start makes KE1. Fails with kRandomFailed, or kInvalidInput
// for a password over 65,535 bytes.
Result<LoginStart, Error> client_login_start(ByteView password);

struct LoginFinish {
  Ke3 ke3;
  SessionKey session_key;
  ExportKey export_key;
};

// client_login_finish checks KE2 under the password and makes KE3. A wrong
// password (or an unknown account, which the server answers with a fake
// record) fails with kAuthenticationFailed and yields nothing to send.
// kBadMessage for a KE2 of the wrong size or with an element that does not
// decode; kKsfFailed; kInvalidInput for a consumed state.
Result<LoginFinish, Error> client_login_finish(LoginClientState&& state, ByteView password,
                                               ByteView ke2, const Config& config,
                                               const Identities& ids = {});

// ---------------------------------------------------------------- server --

// ServerSetup is the server's long-term secret: the OPRF seed (from which a
// per-account OPRF key is derived) and its key-exchange key pair. Move-only;
// wiped when dropped. The server keeps it for as long as any record made
// under it exists.
class ServerSetup {
 public:
  // generate draws a new setup. kRandomFailed.
  static Result<ServerSetup, Error> generate();
  // from_keys rebuilds a stored setup; kInvalidInput unless oprf_seed is 64
  // bytes and private_key a canonical non-zero scalar.
  static Result<ServerSetup, Error> from_keys(ByteView oprf_seed, ByteView private_key);

  ServerSetup(ServerSetup&&) noexcept = default;
  ServerSetup& operator=(ServerSetup&&) noexcept = default;

  const SecretArray<kOprfSeedSize>& oprf_seed() const { return oprf_seed_; }
  const SecretArray<kPrivateKeySize>& private_key() const { return private_key_; }
  const std::array<uint8_t, kPublicKeySize>& public_key() const { return public_key_; }

 private:
  ServerSetup() = default;
  SecretArray<kOprfSeedSize> oprf_seed_;
  SecretArray<kPrivateKeySize> private_key_;
  std::array<uint8_t, kPublicKeySize> public_key_{};
};

// server_registration_response evaluates the client's registration request
// under the account's OPRF key. credential_identifier names the account
// (stable for its life; it selects the OPRF key). kBadMessage for a request
// of the wrong size or that does not decode.
Result<RegistrationResponse, Error> server_registration_response(const ServerSetup& setup,
                                                                 ByteView request,
                                                                 ByteView credential_identifier);

// RegistrationRecord is the stored form of a client's upload.
struct RegistrationRecord {
  std::array<uint8_t, kPublicKeySize> client_public_key{};
  std::array<uint8_t, kHashSize> masking_key{};
  std::array<uint8_t, kEnvelopeSize> envelope{};

  // decode reads an upload: exactly 192 bytes with a client public key that
  // decodes, else kBadMessage.
  static Result<RegistrationRecord, Error> decode(ByteView upload);
  RegistrationUpload encode() const;
  bool operator==(const RegistrationRecord&) const = default;
};

// LoginServerState holds the expected KE3 and the session key between the
// server's two login steps. Move-only; wiped when dropped.
class LoginServerState {
 public:
  LoginServerState() = default;
  // A moved-from state is spent: its wiped MAC must never match a KE3 of
  // zeros, so the move clears live_ as well.
  LoginServerState(LoginServerState&& o) noexcept
      : expected_client_mac_(std::move(o.expected_client_mac_)),
        session_key_(std::move(o.session_key_)),
        live_(std::exchange(o.live_, false)) {}
  LoginServerState& operator=(LoginServerState&& o) noexcept {
    if (this != &o) {
      expected_client_mac_ = std::move(o.expected_client_mac_);
      session_key_ = std::move(o.session_key_);
      live_ = std::exchange(o.live_, false);
    }
    return *this;
  }

 private:
  friend struct Access;
  SecretArray<kMacSize> expected_client_mac_;
  SessionKey session_key_;
  bool live_ = false;
};

struct ServerLoginStart {
  LoginServerState state;
  Ke2 ke2;
};

// server_login_start answers KE1 for the account named by
// credential_identifier. With record null (no such account) it answers from
// a fresh fake record, so that KE2 looks the same whether or not the account
// exists and the later finish fails with kAuthenticationFailed. context must
// be the clients' Config::context. kBadMessage for a KE1 of the wrong size or
// with an element that does not decode; kRandomFailed; kInvalidInput.
Result<ServerLoginStart, Error> server_login_start(const ServerSetup& setup,
                                                   const RegistrationRecord* record,
                                                   ByteView credential_identifier, ByteView ke1,
                                                   ByteView context, const Identities& ids = {});

// server_login_finish checks KE3 and yields the session key.
// kAuthenticationFailed when the client did not prove the password (always,
// for a fake record); kBadMessage for a KE3 of the wrong size; kInvalidInput
// for a consumed state.
Result<SessionKey, Error> server_login_finish(LoginServerState&& state, ByteView ke3);

}  // namespace orv::opaque
