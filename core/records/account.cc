#include "core/records/account.h"

namespace orv::records {

void AuthChallenge::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
  w.fixed(relay_id);
  w.fixed(challenge);
  w.u64(expires_at_ms);
}

CompactResult<AuthChallenge> AuthChallenge::decode(CompactReader& r) {
  AuthChallenge a;
  a.identity_key = ORV_TRY(r.fixed_array<32>());
  a.device_id = ORV_TRY(r.fixed_array<16>());
  a.relay_id = ORV_TRY(r.fixed_array<32>());
  a.challenge = ORV_TRY(r.fixed_array<32>());
  a.expires_at_ms = ORV_TRY(r.u64());
  return a;
}

void DeviceCert::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
  w.fixed(olm_identity_key);
  w.fixed(olm_signing_key);
  w.u64(issued_at_ms);
}

CompactResult<DeviceCert> DeviceCert::decode(CompactReader& r) {
  DeviceCert c;
  c.identity_key = ORV_TRY(r.fixed_array<32>());
  c.device_id = ORV_TRY(r.fixed_array<16>());
  c.olm_identity_key = ORV_TRY(r.fixed_array<32>());
  c.olm_signing_key = ORV_TRY(r.fixed_array<32>());
  c.issued_at_ms = ORV_TRY(r.u64());
  return c;
}

void encode_device_cert_body(const DeviceCert& cert, Bytes& out) {
  CompactWriter w(std::move(out));
  cert.encode(w);
  out = std::move(w).take();
}

void KeyBackup::encode(CompactWriter& w) const {
  w.fixed(nonce);
  w.bytes(ciphertext);
}

CompactResult<KeyBackup> KeyBackup::decode(CompactReader& r) {
  KeyBackup k;
  k.nonce = ORV_TRY(r.fixed_array<24>());
  k.ciphertext = ORV_TRY(r.bytes());
  return k;
}

void Registration::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(x25519_key);
  w.fixed(relay_id);
  device_cert.encode(w);
  username.encode(w);
  w.u64(registered_at);
}

CompactResult<Registration> Registration::decode(CompactReader& r) {
  Registration g;
  g.identity_key = ORV_TRY(r.fixed_array<32>());
  g.x25519_key = ORV_TRY(r.fixed_array<32>());
  g.relay_id = ORV_TRY(r.fixed_array<32>());
  g.device_cert = ORV_TRY(SignedDeviceCert::decode(r));
  g.username = ORV_TRY(Username::decode(r));
  g.registered_at = ORV_TRY(r.u64());
  return g;
}

void AccountCreation::encode(CompactWriter& w) const {
  account_name.encode(w);
  w.bytes(registration_upload);
  w.fixed(registration_id);
  key_backup.encode(w);
  registration.encode(w);
  profile.encode(w);
}

CompactResult<AccountCreation> AccountCreation::decode(CompactReader& r) {
  AccountCreation a;
  a.account_name = ORV_TRY(AccountName::decode(r));
  a.registration_upload = ORV_TRY(r.bytes());
  a.registration_id = ORV_TRY(r.fixed_array<16>());
  a.key_backup = ORV_TRY(KeyBackup::decode(r));
  a.registration = ORV_TRY(SignedRegistration::decode(r));
  a.profile = ORV_TRY(SignedProfileCard::decode(r));
  return a;
}

void PasswordReset::encode(CompactWriter& w) const {
  w.fixed(relay_id);
  w.fixed(challenge);
  w.u64(expires_at_ms);
  account_name.encode(w);
  w.fixed(record_digest);
}

CompactResult<PasswordReset> PasswordReset::decode(CompactReader& r) {
  PasswordReset p;
  p.relay_id = ORV_TRY(r.fixed_array<32>());
  p.challenge = ORV_TRY(r.fixed_array<32>());
  p.expires_at_ms = ORV_TRY(r.u64());
  p.account_name = ORV_TRY(AccountName::decode(r));
  p.record_digest = ORV_TRY(r.fixed_array<32>());
  return p;
}

}  // namespace orv::records
