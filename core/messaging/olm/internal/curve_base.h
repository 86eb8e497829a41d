// Fixed-base Curve25519 for the Olm library's fresh keys.
#pragma once

#include "core/crypto/x25519.h"

namespace orv::olm::internal {

// curve25519_public_key returns the public key of `secret`, byte for byte what
// crypto::x25519_public_key returns. libsodium's X25519 base multiplication
// runs the Montgomery ladder, as a multiplication by any point does; this one
// takes the Edwards form's precomputed comb (the one Ed25519 signing uses,
// with the same clamping) and maps the point to its Montgomery u coordinate,
// u = (1 + y) / (1 - y), in constant time. It cannot fail.
crypto::X25519PublicKey curve25519_public_key(const crypto::X25519SecretKey& secret);

}  // namespace orv::olm::internal
