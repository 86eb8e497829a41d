// ristretto255 and hashing helpers shared by the OPRF and OPAQUE code.
// Not part of the library's interface.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/opaque/error.h"

namespace orv::opaque::internal {

inline constexpr size_t kElementSize = 32;
inline constexpr size_t kScalarSize = 32;

// ensure_sodium initialises libsodium once. Safe from any thread.
void ensure_sodium();

// is_valid_element is true for the canonical encoding of a ristretto255
// element other than the identity. Every element read from a peer passes
// this check: the identity would zero a Diffie-Hellman share or an OPRF
// evaluation.
bool is_valid_element(ByteView e);

// is_valid_scalar is true for a canonical (fully reduced), non-zero scalar.
bool is_valid_scalar(ByteView s);

// scalar_mult sets out to scalar * element. It fails with kBadMessage when
// the element does not decode or the product is the identity (a zero
// scalar). out is written only on success.
Result<void, Error> scalar_mult(std::span<uint8_t, kElementSize> out,
                                std::span<const uint8_t, kScalarSize> scalar, ByteView element);

// base_mult sets out to scalar * the generator; kInvalidInput for a zero
// scalar.
Result<void, Error> base_mult(std::span<uint8_t, kElementSize> out,
                              std::span<const uint8_t, kScalarSize> scalar);

// random_scalar draws a uniform non-zero scalar from the system random
// source.
Result<SecretArray<kScalarSize>, Error> random_scalar();

// random_bytes fills out from the system random source.
Result<void, Error> random_bytes(std::span<uint8_t> out);

// expand_message_xmd is expand_message_xmd with SHA-512 (RFC 9380) over the
// concatenation of msg_parts. out.size() must be at most 255 * 64 and dst at
// most 255 bytes (both are fixed by the callers, never by a peer). The hash
// state, which holds the message, is wiped before returning.
void expand_message_xmd_sha512(std::initializer_list<ByteView> msg_parts, ByteView dst,
                               std::span<uint8_t> out);

// i2osp2 is the two-byte big-endian length prefix.
inline std::array<uint8_t, 2> i2osp2(size_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

}  // namespace orv::opaque::internal
