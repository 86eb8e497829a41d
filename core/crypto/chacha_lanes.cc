#include "core/crypto/internal/chacha_lanes.h"

#include <cstring>

#include "core/base/secret.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ORV_CHACHA_LANES 1
#endif

namespace orv::crypto::internal {

namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Words is the input of every lane, word-major: words[j][i] is word j of
// lane i's state. It holds keys, so it is wiped when dropped.
struct Words {
  alignas(64) uint32_t w[16][kChachaLanes];
  Words() { std::memset(w, 0, sizeof(w)); }
  ~Words() { secure_wipe(w, sizeof(w)); }
};

#ifdef ORV_CHACHA_LANES

#define ORV_LANES_TARGET __attribute__((target("avx512f")))

// rol rotates every lane left by n. The masked form with every lane kept
// is the same instruction; the plain one trips g++'s uninitialized-use
// warning inside its own header.
#define ORV_ROL(v, n) _mm512_maskz_rol_epi32(static_cast<__mmask16>(0xFFFF), (v), (n))

ORV_LANES_TARGET inline void quarter(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  a = _mm512_add_epi32(a, b);
  d = ORV_ROL(_mm512_xor_si512(d, a), 16);
  c = _mm512_add_epi32(c, d);
  b = ORV_ROL(_mm512_xor_si512(b, c), 12);
  a = _mm512_add_epi32(a, b);
  d = ORV_ROL(_mm512_xor_si512(d, a), 8);
  c = _mm512_add_epi32(c, d);
  b = ORV_ROL(_mm512_xor_si512(b, c), 7);
}

// rounds runs ChaCha's 20 rounds over every lane of `in` into `out`
// (word-major), adding the input back when feed_forward (the block
// function) and not (HChaCha20).
ORV_LANES_TARGET void rounds(const Words& in, Words& out, bool feed_forward) {
  __m512i x[16];
  for (int j = 0; j < 16; ++j) x[j] = _mm512_load_si512(in.w[j]);
  for (int r = 0; r < 10; ++r) {
    quarter(x[0], x[4], x[8], x[12]);
    quarter(x[1], x[5], x[9], x[13]);
    quarter(x[2], x[6], x[10], x[14]);
    quarter(x[3], x[7], x[11], x[15]);
    quarter(x[0], x[5], x[10], x[15]);
    quarter(x[1], x[6], x[11], x[12]);
    quarter(x[2], x[7], x[8], x[13]);
    quarter(x[3], x[4], x[9], x[14]);
  }
  for (int j = 0; j < 16; ++j) {
    if (feed_forward) x[j] = _mm512_add_epi32(x[j], _mm512_load_si512(in.w[j]));
    _mm512_store_si512(out.w[j], x[j]);
  }
}

#endif

}  // namespace

bool chacha_lanes_available() {
#ifdef ORV_CHACHA_LANES
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
#else
  return false;
#endif
}

void hchacha20_lanes(const uint8_t key[32], const uint8_t* const inputs[], size_t n, uint8_t (*subkeys)[32]) {
#ifdef ORV_CHACHA_LANES
  if (n > kChachaLanes) n = kChachaLanes;
  Words in, out;
  for (size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) in.w[j][i] = kSigma[j];
    for (int j = 0; j < 8; ++j) in.w[4 + j][i] = load_le32(key + 4 * j);
    for (int j = 0; j < 4; ++j) in.w[12 + j][i] = load_le32(inputs[i] + 4 * j);
  }
  rounds(in, out, false);
  for (size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 4; ++j) store_le32(subkeys[i] + 4 * j, out.w[j][i]);
    for (int j = 0; j < 4; ++j) store_le32(subkeys[i] + 16 + 4 * j, out.w[12 + j][i]);
  }
#else
  (void)key, (void)inputs, (void)n, (void)subkeys;
#endif
}

void chacha20_lanes(const ChachaBlock blocks[], size_t n, uint8_t* const out[]) {
#ifdef ORV_CHACHA_LANES
  if (n > kChachaLanes) n = kChachaLanes;
  Words in, made;
  for (size_t i = 0; i < n; ++i) {
    const ChachaBlock& b = blocks[i];
    for (int j = 0; j < 4; ++j) in.w[j][i] = kSigma[j];
    for (int j = 0; j < 8; ++j) in.w[4 + j][i] = load_le32(b.key + 4 * j);
    in.w[12][i] = b.counter;
    for (int j = 0; j < 3; ++j) in.w[13 + j][i] = load_le32(b.nonce + 4 * j);
  }
  rounds(in, made, true);
  for (size_t i = 0; i < n; ++i) {
    for (int j = 0; j < 16; ++j) store_le32(out[i] + 4 * j, made.w[j][i]);
  }
#else
  (void)blocks, (void)n, (void)out;
#endif
}

}  // namespace orv::crypto::internal
