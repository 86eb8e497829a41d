// CipherState: one direction's ChaCha20-Poly1305 key and 64-bit nonce.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/noise/error.h"

namespace orv::noise {

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
// No Noise message, handshake or transport, is longer than this.
inline constexpr size_t kMaxMessageLen = 65535;

using CipherKey = SecretArray<kKeyLen>;

// CipherState holds an optional key k and a nonce n. Without a key it passes
// plaintext through unchanged. The AEAD nonce is 4 zero bytes followed by n as
// a 64-bit little-endian integer; n = 2^64 - 1 is never used, so once n
// reaches it every call fails with kNonceExhausted.
//
// Not thread-safe: one owner uses it at a time. Move-only; the key is wiped
// on destruction and on move.
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;

  // initialize_key sets the key and resets the nonce to 0.
  void initialize_key(CipherKey key);
  bool has_key() const { return has_key_; }
  // set_nonce replaces n; only tests and resumption logic need it.
  void set_nonce(uint64_t n) { n_ = n; }
  uint64_t nonce() const { return n_; }

  // encrypt_with_ad returns ciphertext || tag and advances the nonce, or the
  // plaintext itself when there is no key.
  Result<Bytes, Error> encrypt_with_ad(ByteView ad, ByteView plaintext);
  // decrypt_with_ad returns the plaintext and advances the nonce. A tag that
  // does not verify is kDecryptFailed and leaves the nonce where it was, so a
  // forged or damaged message can be dropped without losing the session.
  Result<SecretBuffer, Error> decrypt_with_ad(ByteView ad, ByteView ciphertext);

  // clone is the one explicit copy, for transactional updates.
  CipherState clone() const;

 private:
  CipherKey k_;
  bool has_key_ = false;
  uint64_t n_ = 0;
};

}  // namespace orv::noise
