/*
 * Ties each record kind to one label shared by its sign and verify wrappers, so a signature made
 * for one kind does not pass as another. Sign wrappers move the body into the signed record, and
 * verify wrappers hand the caller's expected key to verify_record. Changing a label on one side
 * alone makes good records fail with kBadSignature. The profile card check starts from
 * verify_profile and then applies content limits.
 */
#include "core/records/signing.h"

namespace orv::records {

// The body comes in by value: a caller passing an lvalue keeps its own copy, while one passing
// std::move gives the body up.
SignedRegistration sign_registration(Registration b, const Ed25519KeyPair& k) {
  return sign_record(label::kRegistration, std::move(b), k);
}
SignedRecord<AuthChallenge> sign_auth_challenge(AuthChallenge b, const Ed25519KeyPair& k) {
  return sign_record(label::kAuthChallenge, std::move(b), k);
}
SignedRecord<AccountCreation> sign_account_creation(AccountCreation b, const Ed25519KeyPair& k) {
  return sign_record(label::kAccountCreation, std::move(b), k);
}
SignedRecord<PasswordReset> sign_password_reset(PasswordReset b, const Ed25519KeyPair& k) {
  return sign_record(label::kPasswordReset, std::move(b), k);
}
SignedDeviceCert sign_device_cert(DeviceCert b, const Ed25519KeyPair& k) {
  return sign_record(label::kDeviceCert, std::move(b), k);
}
SignedDeviceList sign_device_list(DeviceList b, const Ed25519KeyPair& k) {
  return sign_record(label::kDeviceList, std::move(b), k);
}
SignedProfileCard sign_profile(ProfileCard b, const Ed25519KeyPair& k) {
  return sign_record(label::kProfile, std::move(b), k);
}
SignedMlsLeafBinding sign_mls_leaf_binding(MlsLeafBinding b, const Ed25519KeyPair& k) {
  return sign_record(label::kMlsLeaf, std::move(b), k);
}
SignedTrustEnvelope sign_trust_envelope(TrustEnvelope b, const Ed25519KeyPair& k) {
  return sign_record(label::kTrustEnvelope, std::move(b), k);
}
SignedCapability sign_capability(Capability b, const Ed25519KeyPair& k) {
  return sign_record(label::kCapability, std::move(b), k);
}
SignedServerOp sign_server_op(ServerOp b, const Ed25519KeyPair& k) {
  return sign_record(label::kServerOp, std::move(b), k);
}
SignedServerInvite sign_server_invite(ServerInvite b, const Ed25519KeyPair& k) {
  return sign_record(label::kServerInvite, std::move(b), k);
}

// The pointer in a successful result refers into r, so r must outlive it. A temporary record is
// good until the end of the full expression.
VerifyResult<RoomToken> verify_room_token(const SignedRoomToken& r, const Key32& e) {
  return verify_record(label::kRoomToken, r, e);
}
VerifyResult<DeviceCert> verify_device_cert(const SignedDeviceCert& r, const Key32& e) {
  return verify_record(label::kDeviceCert, r, e);
}
VerifyResult<DeviceList> verify_device_list(const SignedDeviceList& r, const Key32& e) {
  return verify_record(label::kDeviceList, r, e);
}
VerifyResult<ProfileCard> verify_profile(const SignedProfileCard& r, const Key32& e) {
  return verify_record(label::kProfile, r, e);
}
VerifyResult<MlsLeafBinding> verify_mls_leaf_binding(const SignedMlsLeafBinding& r,
                                                     const Key32& e) {
  return verify_record(label::kMlsLeaf, r, e);
}
VerifyResult<TrustEnvelope> verify_trust_envelope(const SignedTrustEnvelope& r, const Key32& e) {
  return verify_record(label::kTrustEnvelope, r, e);
}
VerifyResult<Capability> verify_capability(const SignedCapability& r, const Key32& e) {
  return verify_record(label::kCapability, r, e);
}
VerifyResult<ServerInvite> verify_server_invite(const SignedServerInvite& r, const Key32& e) {
  return verify_record(label::kServerInvite, r, e);
}
VerifyResult<ServerOp> verify_server_op(const SignedServerOp& r, const Key32& e) {
  return verify_record(label::kServerOp, r, e);
}

Result<ProfileCard, ProfileCheckError> check_profile_card(const SignedProfileCard& card) {
  // The expected key comes from the card itself, so success proves that the holder of identity_key
  // signed it. Whether that key is the contact the caller means is a separate comparison.
  auto verified = verify_profile(card, card.body.identity_key);
  if (!verified.has_value()) return Err(ProfileCheckError(verified.error()));
  const ProfileCard& body = card.body;
  // The limit counts scalar values, not bytes: 64 two-byte letters take 128 bytes and pass, and
  // one more letter fails.
  if (count_scalars(body.display_name) > kMaxDisplayNameScalars) {
    return Err(ProfileCheckError(EngineError::invalid_input(field::kDisplayName)));
  }
  // An absent theme passes; a present one may hold up to 8 colours.
  if (body.theme && body.theme->size() > kMaxThemeColours) {
    return Err(ProfileCheckError(EngineError::invalid_input(field::kTheme)));
  }
  return body;
}

}  // namespace orv::records
