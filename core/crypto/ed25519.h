// Ed25519 signatures (RFC 8032, pure Ed25519) with strict verification.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

using Ed25519PublicKey = std::array<uint8_t, 32>;
using Ed25519Signature = std::array<uint8_t, 64>;
using Ed25519Seed = SecretArray<32>;

// Ed25519KeyPair holds the 32-byte seed (the private key) and its public key.
class Ed25519KeyPair {
 public:
  // from_seed derives the key pair of a seed; it cannot fail.
  static Ed25519KeyPair from_seed(const Ed25519Seed& seed);
  // generate draws a fresh seed.
  static Result<Ed25519KeyPair, Error> generate();

  const Ed25519PublicKey& public_key() const { return public_key_; }
  const Ed25519Seed& seed() const { return seed_; }
  // clone copies the pair as derived; nothing is derived again.
  Ed25519KeyPair clone() const;

  // sign signs a message (deterministic nonce).
  Ed25519Signature sign(std::span<const uint8_t> message) const;

 private:
  Ed25519KeyPair() = default;
  Ed25519Seed seed_;
  SecretArray<64> expanded_;  // libsodium's seed || public key form
  Ed25519PublicKey public_key_{};
};

// ed25519_verify checks a signature under the strict rules:
//  - the public key must decode as a canonical compressed point, else kBadKey;
//  - S must be below the group order L, R must decode canonically, neither R
//    nor the key may be of small order, and [S]B - [k]A must encode to R
//    exactly (cofactorless, compared on encodings); any of these is
//    kBadSignature.
Result<void, Error> ed25519_verify(std::span<const uint8_t, 32> public_key,
                                   std::span<const uint8_t> message,
                                   std::span<const uint8_t, 64> signature);

// ed25519_point_decodes reports whether 32 bytes are the canonical encoding of
// some curve point (of any order).
bool ed25519_point_decodes(std::span<const uint8_t, 32> encoding);

}  // namespace orv::crypto
