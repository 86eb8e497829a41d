/*
 * Wraps libsodium's ristretto255 and SHA-512 calls with the input checks that the OPRF and OPAQUE
 * code depends on. Elements are validated before they are multiplied, and failures come back as
 * error values, while broken assumptions about the library or the callers abort the process.
 * Temporary buffers with secret content are wiped before return.
 */
#include "core/opaque/internal/ristretto.h"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/crypto/random.h"

namespace orv::opaque::internal {

void ensure_sodium() {
  // The function-local static runs sodium_init once, even with several threads. It returns 1 when
  // the library was already initialised, so only a negative value is a failure.
  static const int ready = sodium_init();
  if (ready < 0) std::abort();  // libsodium unusable: no safe way on
}

bool is_valid_element(ByteView e) {
  ensure_sodium();
  // The size test comes first, so the library never reads past a short view. The identity encodes
  // as 32 zero bytes, which do decode, so it needs its own test.
  return e.size() == kElementSize && crypto_core_ristretto255_is_valid_point(e.data()) == 1 &&
         sodium_is_zero(e.data(), kElementSize) == 0;
}

bool is_valid_scalar(ByteView s) {
  if (s.size() != kScalarSize || sodium_is_zero(s.data(), kScalarSize) != 0) return false;
  ensure_sodium();
  // A scalar is canonical when reducing it changes nothing.
  uint8_t wide[crypto_core_ristretto255_NONREDUCEDSCALARBYTES] = {};
  uint8_t reduced[kScalarSize];
  // Scalars are little-endian, so with the upper 32 bytes zero, wide has the same value as s. The
  // group order itself reduces to 0, differs from the input and is rejected.
  std::memcpy(wide, s.data(), kScalarSize);
  crypto_core_ristretto255_scalar_reduce(reduced, wide);
  bool same = sodium_memcmp(reduced, s.data(), kScalarSize) == 0;
  sodium_memzero(wide, sizeof wide);
  sodium_memzero(reduced, sizeof reduced);
  return same;
}

Result<void, Error> scalar_mult(std::span<uint8_t, kElementSize> out,
                                std::span<const uint8_t, kScalarSize> scalar, ByteView element) {
  if (!is_valid_element(element)) return Err(Error::kBadMessage);
  // The product goes to a local buffer first, so that out stays untouched when libsodium refuses.
  uint8_t q[kElementSize];
  // libsodium refuses (-1) when the product is the identity.
  if (crypto_scalarmult_ristretto255(q, scalar.data(), element.data()) != 0) {
    sodium_memzero(q, sizeof q);
    return Err(Error::kBadMessage);
  }
  std::memcpy(out.data(), q, kElementSize);
  sodium_memzero(q, sizeof q);
  return Ok();
}

Result<void, Error> base_mult(std::span<uint8_t, kElementSize> out,
                              std::span<const uint8_t, kScalarSize> scalar) {
  ensure_sodium();
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0) {
    return Err(Error::kInvalidInput);
  }
  return Ok();
}

Result<void, Error> random_bytes(std::span<uint8_t> out) {
  if (!crypto::random_fill(out).has_value()) return Err(Error::kRandomFailed);
  return Ok();
}

Result<SecretArray<kScalarSize>, Error> random_scalar() {
  ensure_sodium();
  SecretArray<kScalarSize> s;
  // Reducing 64 uniform bytes gives a scalar whose bias is about 2^-259;
  // zero is possible in principle only, and drawn again.
  for (int tries = 0; tries < 8; ++tries) {
    SecretArray<crypto_core_ristretto255_NONREDUCEDSCALARBYTES> wide;
    ORV_TRY(random_bytes(wide.span()));
    crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
    if (sodium_is_zero(s.data(), kScalarSize) == 0) return s;
  }
  return Err(Error::kRandomFailed);
}

void expand_message_xmd_sha512(std::initializer_list<ByteView> msg_parts, ByteView dst,
                               std::span<uint8_t> out) {
  constexpr size_t kB = crypto_hash_sha512_BYTES;  // b_in_bytes
  constexpr size_t kR = 128;                       // SHA-512's block size, r_in_bytes
  // Rounds up to whole 64-byte blocks: 64 bytes need 1 block, 65 need 2, and 0 gives 0, which
  // aborts. The limit of 255 exists because the block counter is a single byte.
  const size_t ell = (out.size() + kB - 1) / kB;
  if (ell == 0 || ell > 255 || dst.size() > 255) std::abort();  // fixed by callers

  const uint8_t dst_len = static_cast<uint8_t>(dst.size());
  const auto len_bytes = i2osp2(out.size());
  static constexpr uint8_t kZeroPad[kR] = {};
  const uint8_t zero = 0;

  crypto_hash_sha512_state st;
  uint8_t b0[kB];
  uint8_t bi[kB];
  crypto_hash_sha512_init(&st);
  // The zero pad fills exactly one SHA-512 input block ahead of the message.
  crypto_hash_sha512_update(&st, kZeroPad, kR);
  for (ByteView part : msg_parts) crypto_hash_sha512_update(&st, part.data(), part.size());
  crypto_hash_sha512_update(&st, len_bytes.data(), len_bytes.size());
  crypto_hash_sha512_update(&st, &zero, 1);
  crypto_hash_sha512_update(&st, dst.data(), dst.size());
  crypto_hash_sha512_update(&st, &dst_len, 1);
  crypto_hash_sha512_final(&st, b0);

  std::memset(bi, 0, kB);
  for (size_t i = 1; i <= ell; ++i) {
    uint8_t chain[kB];
    for (size_t j = 0; j < kB; ++j) chain[j] = static_cast<uint8_t>(b0[j] ^ bi[j]);  // b_0 for i = 1
    const uint8_t counter = static_cast<uint8_t>(i);
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, chain, kB);
    crypto_hash_sha512_update(&st, &counter, 1);
    crypto_hash_sha512_update(&st, dst.data(), dst.size());
    crypto_hash_sha512_update(&st, &dst_len, 1);
    crypto_hash_sha512_final(&st, bi);
    const size_t off = (i - 1) * kB;
    // The last block is cut to what is left: for 96 bytes, the second block starts at offset 64
    // and gives 32.
    std::memcpy(out.data() + off, bi, std::min(kB, out.size() - off));
    sodium_memzero(chain, sizeof chain);
  }
  sodium_memzero(&st, sizeof st);
  sodium_memzero(b0, sizeof b0);
  sodium_memzero(bi, sizeof bi);
}

}  // namespace orv::opaque::internal
