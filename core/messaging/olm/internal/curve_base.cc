#include "core/messaging/olm/internal/curve_base.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>

namespace orv::olm::internal {
namespace {

// Field elements mod p = 2^255 - 19 in five 51-bit limbs, little-endian.
// Limbs may exceed 51 bits between operations; mul and sq accept inputs below
// 2^54 and return limbs below 2^52.
using u128 = unsigned __int128;
struct Fe {
  uint64_t v[5];
};
constexpr uint64_t kMask51 = (uint64_t{1} << 51) - 1;

uint64_t load64(const uint8_t* p) {
  uint64_t r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | p[i];
  return r;
}

// from_bytes reads 255 bits and ignores the top bit (the Edwards x sign).
Fe from_bytes(const uint8_t s[32]) {
  Fe f;
  f.v[0] = load64(s) & kMask51;
  f.v[1] = (load64(s + 6) >> 3) & kMask51;
  f.v[2] = (load64(s + 12) >> 6) & kMask51;
  f.v[3] = (load64(s + 19) >> 1) & kMask51;
  f.v[4] = (load64(s + 24) >> 12) & kMask51;
  return f;
}

Fe carry(Fe f) {
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask51;
  }
  f.v[0] += 19 * (f.v[4] >> 51);
  f.v[4] &= kMask51;
  f.v[1] += f.v[0] >> 51;
  f.v[0] &= kMask51;
  return f;
}

Fe add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return carry(r);
}

// sub adds 4p first so no limb goes below zero for inputs below 2^53.
Fe sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0x1fffffffffffb4 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0x1ffffffffffffc - b.v[i];
  return carry(r);
}

Fe mul(const Fe& a, const Fe& b) {
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t0 = (u128)a.v[0] * b.v[0] + (u128)a.v[1] * b4 + (u128)a.v[2] * b3 + (u128)a.v[3] * b2 +
            (u128)a.v[4] * b1;
  u128 t1 = (u128)a.v[0] * b.v[1] + (u128)a.v[1] * b.v[0] + (u128)a.v[2] * b4 + (u128)a.v[3] * b3 +
            (u128)a.v[4] * b2;
  u128 t2 = (u128)a.v[0] * b.v[2] + (u128)a.v[1] * b.v[1] + (u128)a.v[2] * b.v[0] +
            (u128)a.v[3] * b4 + (u128)a.v[4] * b3;
  u128 t3 = (u128)a.v[0] * b.v[3] + (u128)a.v[1] * b.v[2] + (u128)a.v[2] * b.v[1] +
            (u128)a.v[3] * b.v[0] + (u128)a.v[4] * b4;
  u128 t4 = (u128)a.v[0] * b.v[4] + (u128)a.v[1] * b.v[3] + (u128)a.v[2] * b.v[2] +
            (u128)a.v[3] * b.v[1] + (u128)a.v[4] * b.v[0];
  Fe r;
  t1 += (uint64_t)(t0 >> 51);
  r.v[0] = (uint64_t)t0 & kMask51;
  t2 += (uint64_t)(t1 >> 51);
  r.v[1] = (uint64_t)t1 & kMask51;
  t3 += (uint64_t)(t2 >> 51);
  r.v[2] = (uint64_t)t2 & kMask51;
  t4 += (uint64_t)(t3 >> 51);
  r.v[3] = (uint64_t)t3 & kMask51;
  const uint64_t c = (uint64_t)(t4 >> 51);
  r.v[4] = (uint64_t)t4 & kMask51;
  r.v[0] += c * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask51;
  return r;
}

Fe sq(const Fe& a) { return mul(a, a); }

Fe sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = sq(a);
  return a;
}

// invert raises z to p - 2 along the usual chain of 254 squarings and 11
// multiplications; the exponent is fixed, so the time does not depend on z.
Fe invert(const Fe& z) {
  const Fe z2 = sq(z);
  const Fe z9 = mul(sq_n(z2, 2), z);
  const Fe z11 = mul(z9, z2);
  const Fe z2_5_0 = mul(sq(z11), z9);
  const Fe z2_10_0 = mul(sq_n(z2_5_0, 5), z2_5_0);
  const Fe z2_20_0 = mul(sq_n(z2_10_0, 10), z2_10_0);
  const Fe z2_40_0 = mul(sq_n(z2_20_0, 20), z2_20_0);
  const Fe z2_50_0 = mul(sq_n(z2_40_0, 10), z2_10_0);
  const Fe z2_100_0 = mul(sq_n(z2_50_0, 50), z2_50_0);
  const Fe z2_200_0 = mul(sq_n(z2_100_0, 100), z2_100_0);
  const Fe z2_250_0 = mul(sq_n(z2_200_0, 50), z2_50_0);
  return mul(sq_n(z2_250_0, 5), z11);
}

// to_bytes writes the canonical value (below p).
void to_bytes(uint8_t out[32], Fe f) {
  // Two full passes leave every limb below 2^51 (a pass that wraps the top
  // limb leaves a small value behind, so the low limb cannot overflow again).
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 4; ++i) {
      f.v[i + 1] += f.v[i] >> 51;
      f.v[i] &= kMask51;
    }
    f.v[0] += 19 * (f.v[4] >> 51);
    f.v[4] &= kMask51;
  }
  // q is 1 when f >= p, found by adding 19 and watching the carry out of 2^255.
  uint64_t q = (f.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (f.v[i] + q) >> 51;
  f.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    f.v[i + 1] += f.v[i] >> 51;
    f.v[i] &= kMask51;
  }
  f.v[4] &= kMask51;
  const uint64_t w0 = f.v[0] | (f.v[1] << 51);
  const uint64_t w1 = (f.v[1] >> 13) | (f.v[2] << 38);
  const uint64_t w2 = (f.v[2] >> 26) | (f.v[3] << 25);
  const uint64_t w3 = (f.v[3] >> 39) | (f.v[4] << 12);
  const uint64_t w[4] = {w0, w1, w2, w3};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 8; ++j) out[8 * i + j] = static_cast<uint8_t>(w[i] >> (8 * j));
  }
}

}  // namespace

crypto::X25519PublicKey curve25519_public_key(const crypto::X25519SecretKey& secret) {
  if (sodium_init() < 0) std::abort();
  uint8_t edwards[32];
  // crypto_scalarmult_ed25519_base clamps as X25519 does. It refuses an
  // all-zero secret (and the identity, which no clamped scalar gives); that
  // secret takes the ladder, so every secret has one public key.
  if (crypto_scalarmult_ed25519_base(edwards, secret.data()) != 0) {
    sodium_memzero(edwards, sizeof edwards);
    return crypto::x25519_public_key(secret);
  }
  Fe one{{1, 0, 0, 0, 0}};
  const Fe y = from_bytes(edwards);
  const Fe u = mul(add(one, y), invert(sub(one, y)));
  crypto::X25519PublicKey pub{};
  to_bytes(pub.data(), u);
  sodium_memzero(edwards, sizeof edwards);
  return pub;
}

}  // namespace orv::olm::internal
