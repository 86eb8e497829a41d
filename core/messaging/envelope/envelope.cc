/*
 * Builds and opens sealed envelopes between identities, and judges whether the sending device may
 * speak for its identity. Sealing signs the body, encodes it and encrypts it to the recipient's
 * X25519 key; opening undoes these steps in reverse and then checks recipient and time.
 * open_envelope proves only which identity key signed, so a caller still needs check_sender_device
 * with that sender's device list.
 */
#include "core/messaging/envelope/envelope.h"

#include <algorithm>
#include <limits>

#include "core/base/clock.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/storage/keys.h"

namespace orv::envelope {

ORV_FIELD_CODEC(OlmMessage)
ORV_FIELD_CODEC(DeviceCiphertext)

namespace payload {
ORV_FIELD_CODEC(FriendRequest)
ORV_FIELD_CODEC(FriendAccept)
ORV_FIELD_CODEC(Trust)
ORV_FIELD_CODEC(DirectOp)
ORV_FIELD_CODEC(Welcome)
ORV_FIELD_CODEC(JoinRequest)
}  // namespace payload

ORV_FIELD_CODEC(EnvelopeBody)

Bytes envelope_signature_payload(const EnvelopeBody& body) {
  return records::signed_payload(records::label::kEnvelope, body);
}

// Sealing and opening must build identical bytes. The opener puts in its own identity key, so a
// box sealed for another identity gets different associated data here.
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
  // The encoding holds the message in the clear, so it stays in a secret buffer until it is
  // sealed. Sender and signature are inside it and are not readable from the sealed box.
  const SecretBuffer plaintext = records::encode_versioned_secret(signed_envelope);
  auto sealed = storage::seal_box(recipient_x25519, envelope_aad(recipient), plaintext.span());
  if (!sealed) return Err(records::EngineError::crypto());
  return std::move(sealed).value();
}

Result<EnvelopeBody, OpenError> open_envelope(const Key32& own_identity,
                                              const crypto::X25519SecretKey& own_x25519,
                                              uint64_t now_ms, ByteView sealed) {
  // Rejects input too short to be a box before any decryption is tried.
  if (sealed.size() < storage::kSealedBoxMin) return Err(OpenError::kUnopenable);
  auto plain = storage::open_sealed_box(own_x25519, envelope_aad(own_identity), sealed);
  if (!plain) return Err(OpenError::kUnopenable);
  auto decoded = records::decode_versioned<Envelope>(plain->span());
  if (!decoded) return Err(OpenError::kMalformed);
  Envelope& env = *decoded;
  // The verifying key comes from the body itself, so nothing in the body counts as the sender's
  // word until this passes.
  if (!records::verify_record(records::label::kEnvelope, env, env.body.sender))
    return Err(OpenError::kSignature);
  // The associated data alone does not settle this: whoever opens an envelope could seal the same
  // signed content to a third identity. The signed recipient field exposes that.
  if (env.body.recipient != own_identity) return Err(OpenError::kWrongRecipient);
  // The sum saturates because a wrapped one would be small and refuse ordinary times. Only the
  // future is bounded; an old envelope passes.
  if (env.body.sent_ms > saturating_add_ms(now_ms, kEnvelopeClockSlackMs))
    return Err(OpenError::kFromTheFuture);
  return std::move(env.body);
}

DeviceCheck check_sender_device(const records::SignedDeviceList& list, const Key32& sender,
                                const Id16& device, uint64_t floor) {
  // The list has to be proven before its contents are used: signature first, then the identity it
  // names, then its version. With floor 5, version 4 is refused and version 5 accepted.
  if (!records::verify_device_list(list, sender)) return DeviceCheck::kListDoesNotHold;
  if (list.body.identity_key != sender) return DeviceCheck::kListDoesNotHold;
  if (list.body.version < floor) return DeviceCheck::kListDoesNotHold;
  const auto& active = list.body.active;
  const auto& revoked = list.body.revoked;
  if (std::find(active.begin(), active.end(), device) == active.end())
    return DeviceCheck::kNotActive;
  // Revocation wins: a device that appears in both lists may not send.
  if (std::find(revoked.begin(), revoked.end(), device) != revoked.end())
    return DeviceCheck::kNotActive;
  return DeviceCheck::kMaySend;
}

}  // namespace orv::envelope
