/*
 * Thin wrappers over libsodium's Curve25519 scalar multiplication, each of which initialises the
 * library before its first use.
 */
#include "core/crypto/x25519.h"

#include <sodium.h>

#include "core/crypto/internal/sodium_init.h"

#include "core/crypto/random.h"

namespace orv::crypto {

X25519PublicKey x25519_public_key(const X25519SecretKey& secret) {
  X25519PublicKey pub{};
  internal::ensure_sodium();
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return pub;
}

// The 32 random bytes are returned unclamped; libsodium clamps its own copy of the scalar at each
// multiplication, so the public key and shared secret still agree.
Result<X25519SecretKey, Error> x25519_generate() { return random_secret<32>(); }

Result<SecretArray<32>, Error> x25519(const X25519SecretKey& secret,
                                      std::span<const uint8_t, 32> peer_public) {
  SecretArray<32> shared;
  internal::ensure_sodium();
  // libsodium refuses an all-zero result, which only a low-order peer key gives.
  if (crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data()) != 0) {
    return Err(Error::kWeakPoint);
  }
  return shared;
}

}  // namespace orv::crypto
