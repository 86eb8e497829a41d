// Signed records: a body, its signer's Ed25519 public key and a signature over
// the record's label, one zero byte and the body's compact encoding.
//
// The label names the kind of record, so a signature made for one kind never
// verifies as another even when two bodies encode to the same bytes. The
// version byte of a record that travels versioned is never signed.
//
// Signing and checking are pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/crypto/ed25519.h"
#include "core/records/compact.h"
#include "core/records/record_error.h"
#include "core/records/versioned.h"

namespace orv::records {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// Signature labels: plain ASCII, no terminator. The signed bytes add one 0x00.
namespace label {
inline constexpr std::string_view kRegistration = "orvane/v1/registration";
inline constexpr std::string_view kAuthChallenge = "orvane/v1/auth-challenge";
inline constexpr std::string_view kAccountCreation = "orvane/v1/account-creation";
inline constexpr std::string_view kPasswordReset = "orvane/v1/password-reset";
inline constexpr std::string_view kDeviceCert = "orvane/v1/device-cert";
inline constexpr std::string_view kDeviceList = "orvane/v1/device-list";
inline constexpr std::string_view kProfile = "orvane/v1/profile";
inline constexpr std::string_view kMlsLeaf = "orvane/v1/mls-leaf";
inline constexpr std::string_view kTrustEnvelope = "orvane/v1/trust-envelope";
inline constexpr std::string_view kCapability = "orvane/v1/capability";
inline constexpr std::string_view kEnvelope = "orvane/v1/envelope";
inline constexpr std::string_view kServerOp = "orvane/v1/server-op";
inline constexpr std::string_view kServerInvite = "orvane/v1/server-invite";
inline constexpr std::string_view kRoomToken = "orvane/v1/room-token";
inline constexpr std::string_view kRelayInfo = "orvane/v1/relay-info";
inline constexpr std::string_view kRelayInfoV2 = "orvane/v2/relay-info";
// The link-possession proof does not follow the label, zero byte, body
// scheme; see linking::link_possession_message.
inline constexpr std::string_view kLinkPossession = "orvane/v1/link-possession";
}  // namespace label

// SignedRecord<Body>: encoded as the body, then the 32 signer bytes and the 64
// signature bytes raw (no lengths, no tags). The label is not encoded: it is
// added to the signed bytes only (see signed_payload).
template <typename Body>
struct SignedRecord {
  Body body{};
  PublicKey signer{};
  Signature signature{};
  ORV_FIELDS(body, signer, signature);

  // A template cannot take ORV_FIELD_CODEC's definitions out of line, so
  // both directions are spelt here from the same field list.
  void encode(CompactWriter& w) const { write_fields(w, fields()); }
  static CompactResult<SignedRecord> decode(CompactReader& r) {
    SignedRecord s;
    ORV_TRY(read_fields(r, s.fields()));
    return s;
  }
  Bytes to_versioned() const { return encode_versioned(*this); }
  static Result<SignedRecord, RecordError> from_versioned(ByteView b) {
    return decode_versioned<SignedRecord>(b);
  }
  bool operator==(const SignedRecord&) const = default;
};

// signed_payload_with is the signed bytes: the label, 0x00, then whatever the
// body writer appends. The same function serves signing and checking, so both
// sides always agree on the bytes.
template <typename F>
Bytes signed_payload_with(std::string_view label_text, F&& write_body) {
  Bytes prefix(label_text.begin(), label_text.end());
  prefix.push_back(0x00);
  CompactWriter w(std::move(prefix));
  write_body(w);
  return std::move(w).take();
}

// signed_payload is the signed bytes of a body under a label.
template <typename Body>
Bytes signed_payload(std::string_view label_text, const Body& body) {
  return signed_payload_with(label_text, [&](CompactWriter& w) { body.encode(w); });
}

// verify_ed25519 checks a signature under the strict rules of the crypto
// layer: a key that is no curve point is kBadKey; every other failure
// (S not reduced, R not canonical, small order, equation) is kBadSignature.
Result<void, RecordError> verify_ed25519(std::span<const uint8_t, 32> public_key, ByteView message,
                                         std::span<const uint8_t, 64> signature);

// sign_record signs a body under a label with the key pair; the record's
// signer is the key pair's public key. Signing with a key pair cannot fail.
template <typename Body>
SignedRecord<Body> sign_record(std::string_view label_text, Body body,
                               const crypto::Ed25519KeyPair& key) {
  SignedRecord<Body> out;
  Bytes payload = signed_payload(label_text, body);
  out.signature = key.sign(payload);
  out.signer = key.public_key();
  out.body = std::move(body);
  return out;
}

// verify_record checks a signed record against the expected signer, in this
// order: a signer other than `expected` is kWrongSigner with no signature
// work; then the strict Ed25519 check (kBadKey, kBadSignature). On success it
// points at the record's body (valid as long as the record).
template <typename Body>
Result<const Body*, RecordError> verify_record(std::string_view label_text,
                                               const SignedRecord<Body>& record,
                                               const PublicKey& expected) {
  if (record.signer != expected) return Err(RecordError::wrong_signer());
  Bytes payload = signed_payload(label_text, record.body);
  ORV_TRY(verify_ed25519(expected, payload, record.signature));
  return &record.body;
}

}  // namespace orv::records
