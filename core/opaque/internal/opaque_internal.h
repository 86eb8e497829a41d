// The OPAQUE steps with their random inputs given explicitly, so that the
// published vectors can drive them. The public functions draw the randomness
// and call these. Not part of the library's interface.
#pragma once

#include "core/opaque/opaque.h"

namespace orv::opaque {

// Access reaches the private members of the state classes.
struct Access {
  static SecretArray<32>& blind(RegistrationClientState& s) { return s.blind_; }
  static SecretArray<32>& blind(LoginClientState& s) { return s.blind_; }
  static SecretArray<32>& keyshare_secret(LoginClientState& s) { return s.keyshare_secret_; }
  static Ke1& ke1(LoginClientState& s) { return s.ke1_; }
  static SecretArray<kMacSize>& expected_client_mac(LoginServerState& s) {
    return s.expected_client_mac_;
  }
  static SessionKey& session_key(LoginServerState& s) { return s.session_key_; }
  static bool& live(LoginServerState& s) { return s.live_; }
};

namespace internal {

Result<RegistrationStart, Error> client_registration_start_with(ByteView password,
                                                                SecretArray<32> blind);

Result<RegistrationFinish, Error> client_registration_finish_with(
    RegistrationClientState&& state, ByteView password, ByteView response, const Config& config,
    const Identities& ids, ByteView envelope_nonce);

Result<LoginStart, Error> client_login_start_with(ByteView password, SecretArray<32> blind,
                                                  ByteView client_nonce,
                                                  ByteView client_keyshare_seed);

Result<ServerLoginStart, Error> server_login_start_with(
    const ServerSetup& setup, const RegistrationRecord& record, ByteView credential_identifier,
    ByteView ke1, ByteView context, const Identities& ids, ByteView masking_nonce,
    ByteView server_nonce, ByteView server_keyshare_seed);

// derive_oprf_key is the per-account OPRF key that the setup's seed gives
// for credential_identifier.
Result<SecretArray<32>, Error> derive_oprf_key(const ServerSetup& setup,
                                               ByteView credential_identifier);

// fake_record is the record a server answers from for an unknown account:
// the given public key and masking key, and an all-zero envelope.
RegistrationRecord fake_record(ByteView client_public_key, ByteView masking_key);

}  // namespace internal
}  // namespace orv::opaque
