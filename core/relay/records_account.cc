#include "core/relay/records_account.h"

namespace orv::relay {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

void AuthChallengeRequest::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  w.fixed(device_id);
}
CompactResult<AuthChallengeRequest> AuthChallengeRequest::decode(CompactReader& r) {
  AuthChallengeRequest v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.device_id = ORV_TRY(r.fixed_array<16>());
  return v;
}

void AuthChallengeReply::encode(CompactWriter& w) const {
  w.fixed(challenge);
  w.fixed(relay_id);
  w.u64(expires_at_ms);
}
CompactResult<AuthChallengeReply> AuthChallengeReply::decode(CompactReader& r) {
  AuthChallengeReply v;
  v.challenge = ORV_TRY(r.fixed_array<32>());
  v.relay_id = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  return v;
}

void RelaySession::encode(CompactWriter& w) const {
  w.fixed(token);
  w.u64(expires_at_ms);
  if (password_version) w.u64(*password_version);
}
CompactResult<RelaySession> RelaySession::decode(CompactReader& r) {
  RelaySession v;
  v.token = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  // A relay that keeps no version ends the reply here.
  if (!r.at_end()) v.password_version = ORV_TRY(r.u64());
  return v;
}

void PasswordStartRequest::encode(CompactWriter& w) const {
  account_name.encode(w);
  w.bytes(message);
}
CompactResult<PasswordStartRequest> PasswordStartRequest::decode(CompactReader& r) {
  PasswordStartRequest v;
  v.account_name = ORV_TRY(AccountName::decode(r));
  v.message = ORV_TRY(r.bytes());
  return v;
}

void RegisterStartReply::encode(CompactWriter& w) const {
  w.bytes(message);
  w.fixed(registration_id);
}
CompactResult<RegisterStartReply> RegisterStartReply::decode(CompactReader& r) {
  RegisterStartReply v;
  v.message = ORV_TRY(r.bytes());
  v.registration_id = ORV_TRY(r.fixed_array<16>());
  return v;
}

void LoginStartReply::encode(CompactWriter& w) const {
  w.fixed(login_id);
  w.bytes(message);
}
CompactResult<LoginStartReply> LoginStartReply::decode(CompactReader& r) {
  LoginStartReply v;
  v.login_id = ORV_TRY(r.fixed_array<16>());
  v.message = ORV_TRY(r.bytes());
  return v;
}

void LoginFinishRequest::encode(CompactWriter& w) const {
  w.fixed(login_id);
  w.bytes(message);
}
CompactResult<LoginFinishRequest> LoginFinishRequest::decode(CompactReader& r) {
  LoginFinishRequest v;
  v.login_id = ORV_TRY(r.fixed_array<16>());
  v.message = ORV_TRY(r.bytes());
  return v;
}

void LoginFinishReply::encode(CompactWriter& w) const {
  w.fixed(identity_key);
  username.encode(w);
  key_backup.encode(w);
}
CompactResult<LoginFinishReply> LoginFinishReply::decode(CompactReader& r) {
  LoginFinishReply v;
  v.identity_key = ORV_TRY(r.fixed_array<32>());
  v.username = ORV_TRY(Username::decode(r));
  v.key_backup = ORV_TRY(KeyBackup::decode(r));
  return v;
}

void PasswordChangeRequest::encode(CompactWriter& w) const {
  w.bytes(registration_upload);
  w.fixed(registration_id);
  key_backup.encode(w);
}
CompactResult<PasswordChangeRequest> PasswordChangeRequest::decode(CompactReader& r) {
  PasswordChangeRequest v;
  v.registration_upload = ORV_TRY(r.bytes());
  v.registration_id = ORV_TRY(r.fixed_array<16>());
  v.key_backup = ORV_TRY(KeyBackup::decode(r));
  return v;
}

void ResetStartReply::encode(CompactWriter& w) const {
  w.fixed(challenge);
  w.u64(expires_at_ms);
  w.bytes(message);
  w.fixed(registration_id);
}
CompactResult<ResetStartReply> ResetStartReply::decode(CompactReader& r) {
  ResetStartReply v;
  v.challenge = ORV_TRY(r.fixed_array<32>());
  v.expires_at_ms = ORV_TRY(r.u64());
  v.message = ORV_TRY(r.bytes());
  v.registration_id = ORV_TRY(r.fixed_array<16>());
  return v;
}

void ResetFinishRequest::encode(CompactWriter& w) const {
  w.bytes(registration_upload);
  w.fixed(registration_id);
  key_backup.encode(w);
  reset.encode(w);
}
CompactResult<ResetFinishRequest> ResetFinishRequest::decode(CompactReader& r) {
  ResetFinishRequest v;
  v.registration_upload = ORV_TRY(r.bytes());
  v.registration_id = ORV_TRY(r.fixed_array<16>());
  v.key_backup = ORV_TRY(KeyBackup::decode(r));
  v.reset = ORV_TRY(SignedPasswordReset::decode(r));
  return v;
}

void MeReply::encode(CompactWriter& w) const {
  records::write_optional(w, username);
  w.boolean(password_account);
}
CompactResult<MeReply> MeReply::decode(CompactReader& r) {
  MeReply v;
  v.username = ORV_TRY(records::read_optional<Username>(r));
  v.password_account = ORV_TRY(r.boolean());
  return v;
}

}  // namespace orv::relay
