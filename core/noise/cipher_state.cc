/*
 * Seals and opens messages under one key, using a counter as the nonce. With a key set, both
 * directions refuse the reserved nonce before calling the AEAD and advance the counter only after
 * success, which keeps sender and receiver in step.
 */
#include "core/noise/cipher_state.h"

#include <cstring>
#include <limits>

#include "core/crypto/aead.h"

namespace orv::noise {
namespace {

constexpr uint64_t kReservedNonce = std::numeric_limits<uint64_t>::max();

crypto::IetfNonce aead_nonce(uint64_t n) {
  crypto::IetfNonce nonce{};
  // Byte i of n lands at nonce[4 + i], so n = 0x0102 puts 02 at index 4 and 01 at index 5.
  for (size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(n >> (8 * i));
  return nonce;
}

}  // namespace

void CipherState::initialize_key(CipherKey key) {
  k_ = std::move(key);
  has_key_ = true;
  n_ = 0;
}

Result<Bytes, Error> CipherState::encrypt_with_ad(ByteView ad, ByteView plaintext) {
  if (!has_key_) return Bytes(plaintext.begin(), plaintext.end());
  if (n_ == kReservedNonce) return Err(Error::kNonceExhausted);
  Bytes out = crypto::chacha20poly1305_seal(k_, aead_nonce(n_), ad, plaintext);
  ++n_;
  return out;
}

Result<SecretBuffer, Error> CipherState::decrypt_with_ad(ByteView ad, ByteView ciphertext) {
  if (!has_key_) return SecretBuffer(ciphertext);
  if (n_ == kReservedNonce) return Err(Error::kNonceExhausted);
  if (ciphertext.size() < kTagLen) return Err(Error::kDecryptFailed);
  auto opened = crypto::chacha20poly1305_open(k_, aead_nonce(n_), ad, ciphertext);
  if (!opened.has_value()) return Err(Error::kDecryptFailed);
  Bytes& plain = opened.value();
  SecretBuffer out(plain);
  // out already holds the plaintext, so the AEAD's ordinary buffer is wiped before it is released.
  secure_wipe(plain);
  ++n_;
  return out;
}

CipherState CipherState::clone() const {
  CipherState c;
  c.k_ = k_.clone();
  c.has_key_ = has_key_;
  c.n_ = n_;
  return c;
}

}  // namespace orv::noise
