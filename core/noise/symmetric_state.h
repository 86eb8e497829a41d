// SymmetricState: the chaining key, the handshake hash and the handshake's
// cipher, with the operations that mix keys and transcript into them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/noise/cipher_state.h"
#include "core/noise/error.h"

namespace orv::noise {

inline constexpr size_t kHashLen = 32;
using HandshakeHash = std::array<uint8_t, kHashLen>;

// SymmetricState follows the handshake: ck (secret chaining key), h (hash of
// everything sent and received so far) and the CipherState that protects
// handshake payloads. The hash is BLAKE2s and the key derivation HKDF over
// HMAC-BLAKE2s.
//
// Not thread-safe: one owner uses it at a time. Move-only; ck and the cipher
// key are wiped on destruction.
class SymmetricState {
 public:
  // Starts from the protocol name: h is the name padded with zeros when it is
  // at most 32 bytes long, else its hash; ck starts equal to h; no key.
  explicit SymmetricState(std::string_view protocol_name);
  SymmetricState(SymmetricState&&) noexcept = default;
  SymmetricState& operator=(SymmetricState&&) noexcept = default;

  void mix_key(ByteView ikm);
  void mix_hash(ByteView data);
  void mix_key_and_hash(ByteView ikm);
  const HandshakeHash& handshake_hash() const { return h_; }
  bool has_key() const { return cipher_.has_key(); }

  // encrypt_and_hash encrypts with h as associated data and mixes the
  // ciphertext into h.
  Result<Bytes, Error> encrypt_and_hash(ByteView plaintext);
  // decrypt_and_hash decrypts with h as associated data and mixes the
  // ciphertext into h; on failure neither h nor the cipher changes.
  Result<SecretBuffer, Error> decrypt_and_hash(ByteView ciphertext);

  // split derives the two transport ciphers: the first for messages from the
  // initiator, the second for messages from the responder.
  std::pair<CipherState, CipherState> split() const;

  SymmetricState clone() const;

 private:
  SymmetricState() = default;
  SecretArray<kHashLen> ck_;
  HandshakeHash h_{};
  CipherState cipher_;
};

}  // namespace orv::noise
