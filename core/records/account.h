// Bodies with which a device proves itself to the relay and creates or
// recovers the account. Each is signed under its own label (signing.h).
#pragma once

#include <array>
#include <cstdint>

#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// AuthChallenge, the answer to a relay login challenge:
//   identity_key [32] | device_id [16] | relay_id [32] | challenge [32]
//   | expires_at_ms u64
struct AuthChallenge {
  Key32 identity_key{};
  Id16 device_id{};
  Key32 relay_id{};
  Key32 challenge{};
  uint64_t expires_at_ms = 0;
  ORV_FIELDS(identity_key, device_id, relay_id, challenge, expires_at_ms);
  ORV_RECORD(AuthChallenge);
};

// DeviceCert body, binding one device to an identity:
//   identity_key [32] | device_id [16] | olm_identity_key [32]
//   | olm_signing_key [32] | issued_at_ms u64
struct DeviceCert {
  Key32 identity_key{};
  Id16 device_id{};
  Key32 olm_identity_key{};
  Key32 olm_signing_key{};
  uint64_t issued_at_ms = 0;
  ORV_FIELDS(identity_key, device_id, olm_identity_key, olm_signing_key, issued_at_ms);
  ORV_RECORD(DeviceCert);
};
using SignedDeviceCert = SignedRecord<DeviceCert>;

// encode_device_cert_body appends the certificate's compact body to out.
void encode_device_cert_body(const DeviceCert& cert, Bytes& out);

// KeyBackup, the master seed sealed under the key-backup key:
//   nonce [24] | ciphertext bytes
struct KeyBackup {
  std::array<uint8_t, 24> nonce{};
  Bytes ciphertext;
  ORV_FIELDS(nonce, ciphertext);
  ORV_RECORD(KeyBackup);
};

// Registration of an identity and this device with the relay:
//   identity_key [32] | x25519_key [32] | relay_id [32]
//   | device_cert (signed DeviceCert) | username text | registered_at u64
struct Registration {
  Key32 identity_key{};
  Key32 x25519_key{};
  Key32 relay_id{};
  SignedDeviceCert device_cert;
  Username username;
  uint64_t registered_at = 0;
  ORV_FIELDS(identity_key, x25519_key, relay_id, device_cert, username, registered_at);
  ORV_RECORD(Registration);
};
using SignedRegistration = SignedRecord<Registration>;

// AccountCreation, sent once when the account is created:
//   account_name text | registration_upload bytes | registration_id [16]
//   | key_backup | registration (signed Registration) | profile (signed card)
struct AccountCreation {
  AccountName account_name;
  Bytes registration_upload;
  Id16 registration_id{};
  KeyBackup key_backup;
  SignedRegistration registration;
  SignedProfileCard profile;
  ORV_FIELDS(account_name, registration_upload, registration_id, key_backup, registration, profile);
  ORV_RECORD(AccountCreation);
};

// PasswordReset, signed by the main identity re-derived from the phrase:
//   relay_id [32] | challenge [32] | expires_at_ms u64 | account_name text
//   | record_digest [32] (password_reset_record_digest)
struct PasswordReset {
  Key32 relay_id{};
  Key32 challenge{};
  uint64_t expires_at_ms = 0;
  AccountName account_name;
  Key32 record_digest{};
  ORV_FIELDS(relay_id, challenge, expires_at_ms, account_name, record_digest);
  ORV_RECORD(PasswordReset);
};

}  // namespace orv::records
