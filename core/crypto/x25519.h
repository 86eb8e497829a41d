// X25519 Diffie-Hellman (RFC 7748).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

using X25519PublicKey = std::array<uint8_t, 32>;
using X25519SecretKey = SecretArray<32>;

// x25519_public_key is the public key of a secret scalar (clamped as RFC 7748).
X25519PublicKey x25519_public_key(const X25519SecretKey& secret);
// x25519_generate draws a fresh secret key.
Result<X25519SecretKey, Error> x25519_generate();
// x25519 computes the shared secret; an all-zero result (a low-order peer key)
// is kWeakPoint.
Result<SecretArray<32>, Error> x25519(const X25519SecretKey& secret,
                                      std::span<const uint8_t, 32> peer_public);

}  // namespace orv::crypto
