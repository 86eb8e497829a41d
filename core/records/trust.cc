#include "core/records/trust.h"

namespace orv::records {

namespace trust_message {
void Accept::encode(CompactWriter& w) const { w.bytes(token); }
CompactResult<Accept> Accept::decode(CompactReader& r) {
  Accept a;
  a.token = ORV_TRY(r.bytes());
  return a;
}
void Token::encode(CompactWriter& w) const { w.bytes(token); }
CompactResult<Token> Token::decode(CompactReader& r) {
  Token t;
  t.token = ORV_TRY(r.bytes());
  return t;
}
}  // namespace trust_message

void TrustEnvelope::encode(CompactWriter& w) const {
  w.fixed(sender);
  w.fixed(sender_x25519_key);
  w.fixed(recipient);
  w.u64(sent_at_ms);
  write_variant(w, message);
}

CompactResult<TrustEnvelope> TrustEnvelope::decode(CompactReader& r) {
  TrustEnvelope e;
  e.sender = ORV_TRY(r.fixed_array<32>());
  e.sender_x25519_key = ORV_TRY(r.fixed_array<32>());
  e.recipient = ORV_TRY(r.fixed_array<32>());
  e.sent_at_ms = ORV_TRY(r.u64());
  ORV_TRY(read_variant_into(r, e.message));
  return e;
}

namespace socket_address {
void V4::encode(CompactWriter& w) const {
  w.fixed(address);
  w.u16(port);
}
CompactResult<V4> V4::decode(CompactReader& r) {
  V4 a;
  a.address = ORV_TRY(r.fixed_array<4>());
  a.port = ORV_TRY(r.u16());
  return a;
}
void V6::encode(CompactWriter& w) const {
  w.fixed(address);
  w.u16(port);
}
CompactResult<V6> V6::decode(CompactReader& r) {
  V6 a;
  a.address = ORV_TRY(r.fixed_array<16>());
  a.port = ORV_TRY(r.u16());
  return a;
}
}  // namespace socket_address

void EndpointAddr::encode(CompactWriter& w) const {
  w.fixed(endpoint_key);
  write_sequence(w, addresses, write_variant<SocketAddress>);
}

CompactResult<EndpointAddr> EndpointAddr::decode(CompactReader& r) {
  EndpointAddr e;
  e.endpoint_key = ORV_TRY(r.fixed_array<32>());
  e.addresses = ORV_TRY(read_sequence(r, read_variant<SocketAddress>));
  return e;
}

void Capability::encode(CompactWriter& w) const {
  w.fixed(issuer);
  w.fixed(holder);
  write_enum(w, kind);
  w.u64(issued_at);
  w.fixed(nonce);
  write_sequence(w, endpoints);
}

CompactResult<Capability> Capability::decode(CompactReader& r) {
  Capability c;
  c.issuer = ORV_TRY(r.fixed_array<32>());
  c.holder = ORV_TRY(r.fixed_array<32>());
  c.kind = ORV_TRY(read_enum<CapabilityKind>(r, 1));
  c.issued_at = ORV_TRY(r.u64());
  c.nonce = ORV_TRY(r.fixed_array<16>());
  c.endpoints = ORV_TRY(read_sequence<EndpointAddr>(r));
  return c;
}

}  // namespace orv::records
