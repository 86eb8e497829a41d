// Trusted Friend envelopes and capabilities.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "core/records/names.h"
#include "core/records/signed.h"
#include "core/records/versioned.h"

namespace orv::records {

// TrustMessage (enumeration): 0 Request | 1 Accept{token bytes}
//   | 2 Token{token bytes} | 3 Revoke
namespace trust_message {
ORV_EMPTY_VARIANT(Request);
struct Accept {
  Bytes token;
  ORV_FIELDS(token);
  ORV_CODEC(Accept);
};
struct Token {
  Bytes token;
  ORV_FIELDS(token);
  ORV_CODEC(Token);
};
ORV_EMPTY_VARIANT(Revoke);
}  // namespace trust_message
using TrustMessage = std::variant<trust_message::Request, trust_message::Accept,
                                  trust_message::Token, trust_message::Revoke>;

// TrustEnvelope body, signed under "orvane/v1/trust-envelope":
//   sender [32] | sender_x25519_key [32] | recipient [32] | sent_at_ms u64
//   | message (TrustMessage)
struct TrustEnvelope {
  Key32 sender{};
  Key32 sender_x25519_key{};
  Key32 recipient{};
  uint64_t sent_at_ms = 0;
  TrustMessage message;
  ORV_FIELDS(sender, sender_x25519_key, recipient, sent_at_ms, message);
  ORV_RECORD(TrustEnvelope);
};
using SignedTrustEnvelope = SignedRecord<TrustEnvelope>;

// SocketAddress (enumeration): 0 IPv4{octets [4], port u16}
//   | 1 IPv6{octets [16], port u16}. Flow information and scope are not
// carried.
namespace socket_address {
struct V4 {
  std::array<uint8_t, 4> address{};
  uint16_t port = 0;
  ORV_FIELDS(address, port);
  ORV_CODEC(V4);
};
struct V6 {
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;
  ORV_FIELDS(address, port);
  ORV_CODEC(V6);
};
}  // namespace socket_address
using SocketAddress = std::variant<socket_address::V4, socket_address::V6>;

// EndpointAddr: endpoint_key [32] | addresses seq of SocketAddress
struct EndpointAddr {
  Key32 endpoint_key{};
  std::vector<SocketAddress> addresses;
  ORV_FIELDS(endpoint_key, addresses);
  ORV_CODEC(EndpointAddr);
};

// CapabilityKind has one variant: a direct peer link (index 0).
enum class CapabilityKind : uint32_t { kDirectLink = 0 };
inline constexpr uint32_t kCapabilityKindCount = 1;
constexpr uint32_t compact_enum_count(CapabilityKind) { return kCapabilityKindCount; }

// Capability body, signed under "orvane/v1/capability":
//   issuer [32] | holder [32] | kind enum (only 0) | issued_at u64
//   | nonce [16] | endpoints seq of EndpointAddr
struct Capability {
  Key32 issuer{};
  Key32 holder{};
  CapabilityKind kind = CapabilityKind::kDirectLink;
  uint64_t issued_at = 0;
  std::array<uint8_t, 16> nonce{};
  std::vector<EndpointAddr> endpoints;
  ORV_FIELDS(issuer, holder, kind, issued_at, nonce, endpoints);
  ORV_RECORD(Capability);
};
using SignedCapability = SignedRecord<Capability>;

// next_capability_issued_at keeps issue times strictly increasing: the larger
// of now and one more than the last recorded (staying at the largest u64).
constexpr uint64_t next_capability_issued_at(uint64_t now_ms, uint64_t last_issued_at) {
  uint64_t after_last = last_issued_at == UINT64_MAX ? UINT64_MAX : last_issued_at + 1;
  return now_ms > after_last ? now_ms : after_last;
}

// encode_signed_trust_envelope / encode_signed_capability: the versioned wire
// forms (0x01, body, signer, signature).
inline Bytes encode_signed_trust_envelope(const SignedTrustEnvelope& e) { return e.to_versioned(); }
inline Bytes encode_signed_capability(const SignedCapability& c) { return c.to_versioned(); }

}  // namespace orv::records
