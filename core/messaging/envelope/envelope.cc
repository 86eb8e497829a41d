#include "core/messaging/envelope/envelope.h"

#include <algorithm>
#include <limits>

#include "core/base/clock.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"

namespace orv::envelope {

using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;

void OlmMessage::encode(CompactWriter& w) const {
  records::write_enum(w, kind);
  w.bytes(bytes);
}
CompactResult<OlmMessage> OlmMessage::decode(CompactReader& r) {
  OlmMessage m;
  m.kind = ORV_TRY(records::read_enum<OlmMessageKind>(r, kOlmMessageKindCount));
  m.bytes = ORV_TRY(r.bytes());
  return m;
}

void DeviceCiphertext::encode(CompactWriter& w) const {
  w.fixed(device);
  message.encode(w);
}
CompactResult<DeviceCiphertext> DeviceCiphertext::decode(CompactReader& r) {
  DeviceCiphertext c;
  c.device = ORV_TRY(r.fixed_array<16>());
  c.message = ORV_TRY(OlmMessage::decode(r));
  return c;
}

namespace payload {

void FriendRequest::encode(CompactWriter& w) const {
  w.text(username);
  w.fixed(token);
}
CompactResult<FriendRequest> FriendRequest::decode(CompactReader& r) {
  FriendRequest p;
  p.username = ORV_TRY(r.text());
  p.token = ORV_TRY(r.fixed_array<32>());
  return p;
}

void FriendAccept::encode(CompactWriter& w) const { w.fixed(token); }
CompactResult<FriendAccept> FriendAccept::decode(CompactReader& r) {
  FriendAccept p;
  p.token = ORV_TRY(r.fixed_array<32>());
  return p;
}

void Trust::encode(CompactWriter& w) const {
  w.fixed(x25519_key);
  records::write_variant(w, message);
}
CompactResult<Trust> Trust::decode(CompactReader& r) {
  Trust p;
  p.x25519_key = ORV_TRY(r.fixed_array<32>());
  ORV_TRY(records::read_variant_into(r, p.message));
  return p;
}

void DirectOp::encode(CompactWriter& w) const {
  records::write_sequence(w, copies,
                          [](CompactWriter& out, const DeviceCiphertext& c) { c.encode(out); });
}
CompactResult<DirectOp> DirectOp::decode(CompactReader& r) {
  DirectOp p;
  p.copies = ORV_TRY(
      records::read_sequence(r, [](CompactReader& in) { return DeviceCiphertext::decode(in); }));
  return p;
}

void Welcome::encode(CompactWriter& w) const { item.encode(w); }
CompactResult<Welcome> Welcome::decode(CompactReader& r) {
  Welcome p;
  p.item = ORV_TRY(records::decode_outbox_item(r));
  return p;
}

void JoinRequest::encode(CompactWriter& w) const {
  w.bytes(invite);
  w.fixed(x25519_key);
  w.fixed(reply_secret);
  w.fixed(request_id);
}
CompactResult<JoinRequest> JoinRequest::decode(CompactReader& r) {
  JoinRequest p;
  p.invite = ORV_TRY(r.bytes());
  p.x25519_key = ORV_TRY(r.fixed_array<32>());
  p.reply_secret = ORV_TRY(r.fixed_array<32>());
  p.request_id = ORV_TRY(r.fixed_array<16>());
  return p;
}

}  // namespace payload

void EnvelopeBody::encode(CompactWriter& w) const {
  w.fixed(sender);
  w.fixed(sender_device);
  w.fixed(recipient);
  w.u64(sent_ms);
  records::write_variant(w, payload);
}
CompactResult<EnvelopeBody> EnvelopeBody::decode(CompactReader& r) {
  EnvelopeBody b;
  b.sender = ORV_TRY(r.fixed_array<32>());
  b.sender_device = ORV_TRY(r.fixed_array<16>());
  b.recipient = ORV_TRY(r.fixed_array<32>());
  b.sent_ms = ORV_TRY(r.u64());
  ORV_TRY(records::read_variant_into(r, b.payload));
  return b;
}

Bytes envelope_signature_payload(const EnvelopeBody& body) {
  return records::signed_payload(records::label::kEnvelope, body);
}

Bytes envelope_aad(const Key32& recipient) {
  Bytes aad(records::label::kEnvelope.begin(), records::label::kEnvelope.end());
  aad.insert(aad.end(), recipient.begin(), recipient.end());
  return aad;
}

Result<Bytes, records::EngineError> seal_envelope(const crypto::Ed25519KeyPair& sender,
                                                  const Id16& sender_device, const Key32& recipient,
                                                  const crypto::X25519PublicKey& recipient_x25519,
                                                  uint64_t sent_ms, EnvelopePayload payload) {
  EnvelopeBody body{sender.public_key(), sender_device, recipient, sent_ms, std::move(payload)};
  const Envelope signed_envelope =
      records::sign_record(records::label::kEnvelope, std::move(body), sender);
  const SecretBuffer plaintext = records::encode_versioned_secret(signed_envelope);
  auto sealed = storage::seal_box(recipient_x25519, envelope_aad(recipient), plaintext.span());
  if (!sealed) return Err(records::EngineError::crypto());
  return std::move(sealed).value();
}

Result<EnvelopeBody, OpenError> open_envelope(const Key32& own_identity,
                                              const crypto::X25519SecretKey& own_x25519,
                                              uint64_t now_ms, ByteView sealed) {
  if (sealed.size() < storage::kSealedBoxMin) return Err(OpenError::kUnopenable);
  auto plain = storage::open_sealed_box(own_x25519, envelope_aad(own_identity), sealed);
  if (!plain) return Err(OpenError::kUnopenable);
  auto decoded = records::decode_versioned<Envelope>(plain->span());
  if (!decoded) return Err(OpenError::kMalformed);
  Envelope& env = *decoded;
  if (!records::verify_record(records::label::kEnvelope, env, env.body.sender))
    return Err(OpenError::kSignature);
  if (env.body.recipient != own_identity) return Err(OpenError::kWrongRecipient);
  if (env.body.sent_ms > saturating_add_ms(now_ms, kEnvelopeClockSlackMs))
    return Err(OpenError::kFromTheFuture);
  return std::move(env.body);
}

DeviceCheck check_sender_device(const records::SignedDeviceList& list, const Key32& sender,
                                const Id16& device, uint64_t floor) {
  if (!records::verify_device_list(list, sender)) return DeviceCheck::kListDoesNotHold;
  if (list.body.identity_key != sender) return DeviceCheck::kListDoesNotHold;
  if (list.body.version < floor) return DeviceCheck::kListDoesNotHold;
  const auto& active = list.body.active;
  const auto& revoked = list.body.revoked;
  if (std::find(active.begin(), active.end(), device) == active.end())
    return DeviceCheck::kNotActive;
  if (std::find(revoked.begin(), revoked.end(), device) != revoked.end())
    return DeviceCheck::kNotActive;
  return DeviceCheck::kMaySend;
}

}  // namespace orv::envelope
