// Mailbox envelopes: what one identity sends another through the relay's
// mailbox. An envelope names sender, sending device, recipient and sending
// time, carries one payload, is signed with the sender's identity key and
// sealed to the recipient identity's X25519 key; the relay only ever holds
// the sealed bytes.
//
// Every function here is pure and may run on any thread; the system random
// source is the only thing shared.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/records/compact.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/group.h"
#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/trust.h"

namespace orv::envelope {

using records::Id16;
using records::Key32;

// OlmMessage: kind varint (0 pre-key, 1 normal; any other does not decode)
// | bytes (the Olm implementation's serialisation).
enum class OlmMessageKind : uint32_t { kPreKey = 0, kNormal = 1 };
inline constexpr uint32_t kOlmMessageKindCount = 2;
constexpr uint32_t compact_enum_count(OlmMessageKind) { return kOlmMessageKindCount; }
struct OlmMessage {
  OlmMessageKind kind = OlmMessageKind::kPreKey;
  Bytes bytes;
  ORV_FIELDS(kind, bytes);
  ORV_CODEC(OlmMessage);
};

// DeviceCiphertext, one receiving device's copy of a direct operation:
//   device [16] | message OlmMessage
struct DeviceCiphertext {
  Id16 device{};
  OlmMessage message;
  ORV_FIELDS(device, message);
  ORV_CODEC(DeviceCiphertext);
};

// EnvelopePayload (enumeration):
//   0 FriendRequest{username text, token [32]} | 1 FriendAccept{token [32]}
//   | 2 FriendRemove | 3 Trust{x25519_key [32], message TrustMessage}
//   | 4 DirectOp{copies seq(DeviceCiphertext)} | 5 Welcome{OutboxItem}
//   | 6 JoinRequest{invite bytes, x25519_key [32], reply_secret [32],
//     request_id [16]}
// An index of 7 or more does not decode.
namespace payload {
struct FriendRequest {
  std::string username;
  Key32 token{};
  ORV_FIELDS(username, token);
  ORV_CODEC(FriendRequest);
};
struct FriendAccept {
  Key32 token{};
  ORV_FIELDS(token);
  ORV_CODEC(FriendAccept);
};
ORV_EMPTY_VARIANT(FriendRemove);
struct Trust {
  Key32 x25519_key{};
  records::TrustMessage message;
  ORV_FIELDS(x25519_key, message);
  ORV_CODEC(Trust);
};
struct DirectOp {
  std::vector<DeviceCiphertext> copies;
  ORV_FIELDS(copies);
  ORV_CODEC(DirectOp);
};
struct Welcome {
  records::OutboxItem item;
  ORV_FIELDS(item);
  ORV_CODEC(Welcome);
};
struct JoinRequest {
  Bytes invite;
  Key32 x25519_key{};
  Key32 reply_secret{};
  Id16 request_id{};
  ORV_FIELDS(invite, x25519_key, reply_secret, request_id);
  ORV_CODEC(JoinRequest);
};
}  // namespace payload

using EnvelopePayload =
    std::variant<payload::FriendRequest, payload::FriendAccept, payload::FriendRemove,
                 payload::Trust, payload::DirectOp, payload::Welcome, payload::JoinRequest>;

// EnvelopeBody, what is signed:
//   sender [32] | sender_device [16] | recipient [32] | sent_ms u64
//   | payload EnvelopePayload
struct EnvelopeBody {
  Key32 sender{};
  Id16 sender_device{};
  Key32 recipient{};
  uint64_t sent_ms = 0;
  EnvelopePayload payload;
  ORV_FIELDS(sender, sender_device, recipient, sent_ms, payload);
  ORV_CODEC(EnvelopeBody);
};

// Envelope: body | signer [32] | signature [64], signed under
// "orvane/v1/envelope". Sealed as a versioned record (version byte 1).
using Envelope = records::SignedRecord<EnvelopeBody>;

// envelope_signature_payload is the signed bytes: the label, a zero byte,
// the compact body.
Bytes envelope_signature_payload(const EnvelopeBody& body);

// envelope_aad is the sealed box's associated data: the label followed by
// the recipient's identity key, so an envelope opens only for the identity
// it names and only as an envelope.
Bytes envelope_aad(const Key32& recipient);

// An envelope may claim to be sent up to five minutes ahead of the
// receiver's clock.
inline constexpr uint64_t kEnvelopeClockSlackMs = 300'000;

// seal_envelope signs the body with the sender's identity key (which names
// the sender and the signer) and seals it to the recipient's X25519 key:
//   ephemeral public key [32] | nonce [24] | ciphertext and tag
// Any failure (random source, sealing) is Crypto; nothing is returned then.
// The plaintext is wiped before it is freed.
Result<Bytes, records::EngineError> seal_envelope(const crypto::Ed25519KeyPair& sender,
                                                  const Id16& sender_device, const Key32& recipient,
                                                  const crypto::X25519PublicKey& recipient_x25519,
                                                  uint64_t sent_ms, EnvelopePayload payload);

// OpenError: why an envelope did not open, by its fixed code.
enum class OpenError : uint8_t {
  kUnopenable = 1,      // too short, or the box does not open for this identity
  kMalformed = 2,       // not version 1, or not one whole Envelope
  kSignature = 3,       // the signer is not the sender, or the signature fails
  kWrongRecipient = 4,  // addressed to another identity
  kFromTheFuture = 5,   // sent more than the slack ahead of now
};

// open_envelope undoes seal_envelope for this identity (its identity key
// and X25519 secret) at now_ms, checking in the order of OpenError's codes;
// the first failure is the answer. Envelopes from any time in the past
// open. The plaintext is wiped on every path.
Result<EnvelopeBody, OpenError> open_envelope(const Key32& own_identity,
                                              const crypto::X25519SecretKey& own_x25519,
                                              uint64_t now_ms, ByteView sealed);

// DeviceCheck: whether a sending device may send for its identity.
enum class DeviceCheck : uint8_t {
  kListDoesNotHold = 3,  // the list is not signed by the sender, or names another identity
  kNotActive = 6,        // the device is not listed active, or is revoked
  kMaySend = 255,
};

// check_sender_device checks the sending device against the sender's
// signed device list as the relay returned it. A list older than `floor`
// (the newest version verified before for the sender) does not hold: a
// relay must not bring back a device list from before a revocation.
DeviceCheck check_sender_device(const records::SignedDeviceList& list, const Key32& sender,
                                const Id16& device, uint64_t floor = 0);

}  // namespace orv::envelope
