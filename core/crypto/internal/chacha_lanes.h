// ChaCha20 and HChaCha20 over up to kChachaLanes independent inputs at once,
// one input in each 32-bit lane of the processor's 512-bit vectors. Every
// lane has its own key, counter and nonce, so rows sealed under nonces of
// their own share one run of the rounds. Only where the processor has
// AVX-512F (chacha_lanes_available); callers without it use the one-input
// functions of libsodium, which give the same bytes. Pure functions, any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::crypto::internal {

inline constexpr size_t kChachaLanes = 16;

// chacha_lanes_available is true when this processor runs the functions
// below, decided once per process.
bool chacha_lanes_available();

// hchacha20_lanes sets subkeys[i] = HChaCha20(key, inputs[i]) for i < n
// (n at most kChachaLanes); each input is 16 bytes.
void hchacha20_lanes(const uint8_t key[32], const uint8_t* const inputs[], size_t n, uint8_t (*subkeys)[32]);

// ChachaBlock names one 64-byte block of an IETF ChaCha20 key stream: its
// key (32 bytes), its nonce (12 bytes) and its block counter.
struct ChachaBlock {
  const uint8_t* key;
  const uint8_t* nonce;
  uint32_t counter;
};

// chacha20_lanes writes the 64-byte key stream block of blocks[i] to
// out[i] for i < n (n at most kChachaLanes).
void chacha20_lanes(const ChachaBlock blocks[], size_t n, uint8_t* const out[]);

}  // namespace orv::crypto::internal
