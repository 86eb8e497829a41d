// Keys and capabilities for trust tests: real Ed25519 and X25519 keys drawn
// from fixed seeds, so failures are reproducible.
#pragma once

#include <cstdint>

#include "core/crypto/ed25519.h"
#include "core/crypto/x25519.h"
#include "core/records/signing.h"
#include "core/records/trust.h"

namespace orv::trust::testing {

struct Party {
  crypto::Ed25519KeyPair signing;
  crypto::X25519SecretKey x25519;
  records::Key32 id() const { return signing.public_key(); }
  crypto::X25519PublicKey agreement() const { return crypto::x25519_public_key(x25519); }
};

inline Party party(uint8_t seed) {
  crypto::Ed25519Seed s;
  for (size_t i = 0; i < s.size(); ++i) s.data()[i] = static_cast<uint8_t>(seed + i);
  crypto::X25519SecretKey x;
  for (size_t i = 0; i < x.size(); ++i) x.data()[i] = static_cast<uint8_t>(seed * 7 + i);
  return Party{crypto::Ed25519KeyPair::from_seed(s), std::move(x)};
}

inline records::EndpointAddr address(uint8_t endpoint, size_t sockets = 1) {
  records::EndpointAddr a;
  a.endpoint_key.fill(endpoint);
  for (size_t i = 0; i < sockets; ++i) {
    a.addresses.push_back(records::socket_address::V4{{127, 0, 0, 1}, static_cast<uint16_t>(4000 + i)});
  }
  return a;
}

// capability signs a grant from `issuer` to `holder` with the given stamp
// and addresses; `signer` defaults to the issuer.
inline records::SignedCapability capability(const Party& issuer, const records::Key32& holder,
                                            uint64_t issued_ms,
                                            std::vector<records::EndpointAddr> addrs = {address(0xe1)},
                                            const Party* signer = nullptr) {
  records::Capability c;
  c.issuer = issuer.id();
  c.holder = holder;
  c.issued_at = issued_ms;
  c.nonce.fill(0x5a);
  c.endpoints = std::move(addrs);
  return records::sign_capability(std::move(c), (signer ? *signer : issuer).signing);
}

}  // namespace orv::trust::testing
