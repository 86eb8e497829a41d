// Sign and check operations per record kind, and the profile card check.
//
// Every sign operation signs label || 0x00 || body with the given key pair and
// names the key pair's public key as signer. Every check compares the signer
// with the expected key first (kWrongSigner, with no signature work), then
// verifies strictly (kBadKey, kBadSignature), and on success points at the
// body inside the given record. All are pure; any thread may call them.
#pragma once

#include <variant>

#include "core/crypto/ed25519.h"
#include "core/records/account.h"
#include "core/records/call.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/profile.h"
#include "core/records/server_op.h"
#include "core/records/signed.h"
#include "core/records/trust.h"

namespace orv::records {

using crypto::Ed25519KeyPair;

// Signed bytes per kind.
inline Bytes registration_payload(const Registration& b) { return signed_payload(label::kRegistration, b); }
inline Bytes auth_challenge_payload(const AuthChallenge& b) { return signed_payload(label::kAuthChallenge, b); }
inline Bytes account_creation_payload(const AccountCreation& b) { return signed_payload(label::kAccountCreation, b); }
inline Bytes password_reset_payload(const PasswordReset& b) { return signed_payload(label::kPasswordReset, b); }
inline Bytes device_cert_payload(const DeviceCert& b) { return signed_payload(label::kDeviceCert, b); }
inline Bytes device_list_payload(const DeviceList& b) { return signed_payload(label::kDeviceList, b); }
inline Bytes profile_payload(const ProfileCard& b) { return signed_payload(label::kProfile, b); }
inline Bytes mls_leaf_payload(const MlsLeafBinding& b) { return signed_payload(label::kMlsLeaf, b); }
inline Bytes trust_envelope_payload(const TrustEnvelope& b) { return signed_payload(label::kTrustEnvelope, b); }
inline Bytes capability_payload(const Capability& b) { return signed_payload(label::kCapability, b); }
inline Bytes server_op_payload(const ServerOp& b) { return signed_payload(label::kServerOp, b); }
inline Bytes server_invite_payload(const ServerInvite& b) { return signed_payload(label::kServerInvite, b); }
inline Bytes room_token_payload(const RoomToken& b) { return signed_payload(label::kRoomToken, b); }

// Sign operations.
SignedRegistration sign_registration(Registration body, const Ed25519KeyPair& key);
SignedRecord<AuthChallenge> sign_auth_challenge(AuthChallenge body, const Ed25519KeyPair& key);
SignedRecord<AccountCreation> sign_account_creation(AccountCreation body, const Ed25519KeyPair& key);
SignedRecord<PasswordReset> sign_password_reset(PasswordReset body, const Ed25519KeyPair& key);
SignedDeviceCert sign_device_cert(DeviceCert body, const Ed25519KeyPair& key);
SignedDeviceList sign_device_list(DeviceList body, const Ed25519KeyPair& key);
SignedProfileCard sign_profile(ProfileCard body, const Ed25519KeyPair& key);
SignedMlsLeafBinding sign_mls_leaf_binding(MlsLeafBinding body, const Ed25519KeyPair& key);
SignedTrustEnvelope sign_trust_envelope(TrustEnvelope body, const Ed25519KeyPair& key);
SignedCapability sign_capability(Capability body, const Ed25519KeyPair& key);
SignedServerOp sign_server_op(ServerOp body, const Ed25519KeyPair& key);
SignedServerInvite sign_server_invite(ServerInvite body, const Ed25519KeyPair& key);

// Check operations.
template <typename Body>
using VerifyResult = Result<const Body*, RecordError>;
VerifyResult<RoomToken> verify_room_token(const SignedRoomToken& r, const Key32& expected);
VerifyResult<DeviceCert> verify_device_cert(const SignedDeviceCert& r, const Key32& expected);
VerifyResult<DeviceList> verify_device_list(const SignedDeviceList& r, const Key32& expected);
VerifyResult<ProfileCard> verify_profile(const SignedProfileCard& r, const Key32& expected);
VerifyResult<MlsLeafBinding> verify_mls_leaf_binding(const SignedMlsLeafBinding& r,
                                                     const Key32& expected);
VerifyResult<TrustEnvelope> verify_trust_envelope(const SignedTrustEnvelope& r,
                                                  const Key32& expected);
VerifyResult<Capability> verify_capability(const SignedCapability& r, const Key32& expected);
VerifyResult<ServerInvite> verify_server_invite(const SignedServerInvite& r, const Key32& expected);
VerifyResult<ServerOp> verify_server_op(const SignedServerOp& r, const Key32& expected);

// ProfileCheckError is a signature failure (RecordError) or a content rule
// (EngineError InvalidInput "display name" / "theme").
using ProfileCheckError = std::variant<RecordError, EngineError>;

// check_profile_card checks a received card, in order: the card's identity
// key must be the signer (kWrongSigner); the signature under that key; at
// most 64 scalar values of display name; at most 8 theme colours. On success
// it returns a copy of the card for display.
Result<ProfileCard, ProfileCheckError> check_profile_card(const SignedProfileCard& card);

}  // namespace orv::records
