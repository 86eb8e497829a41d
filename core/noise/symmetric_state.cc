/*
 * Keeps the chaining key, transcript hash and cipher of a Noise handshake in step. Both sides must
 * make the same calls in the same order, since each result depends on the values left by the
 * previous call. Once the handshake is over, split turns the chaining key into the transport
 * ciphers.
 */
#include "core/noise/symmetric_state.h"

#include <cstring>

#include "core/noise/internal/blake2s.h"

namespace orv::noise {

static_assert(kHashLen == internal::kHashLen);

SymmetricState::SymmetricState(std::string_view protocol_name) {
  ByteView name = as_bytes(protocol_name);
  if (name.size() <= kHashLen) {
    h_.fill(0);
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = internal::blake2s({name});
  }
  std::memcpy(ck_.data(), h_.data(), kHashLen);
}

void SymmetricState::mix_key(ByteView ikm) {
  internal::Hkdf2 out = internal::hkdf2(ck_, ikm);
  ck_ = std::move(out.first);
  cipher_.initialize_key(std::move(out.second));
}

void SymmetricState::mix_hash(ByteView data) { h_ = internal::blake2s({h_, data}); }

void SymmetricState::mix_key_and_hash(ByteView ikm) {
  // All three outputs come from the old chaining key; the second goes into the transcript hash.
  internal::Hkdf3 out = internal::hkdf3(ck_, ikm);
  ck_ = std::move(out.first);
  mix_hash(out.second);
  cipher_.initialize_key(std::move(out.third));
}

Result<Bytes, Error> SymmetricState::encrypt_and_hash(ByteView plaintext) {
  // ORV_TRY returns early on failure, so h_ advances only after a successful encryption. The
  // ciphertext is hashed because both sides have it.
  Bytes ciphertext = ORV_TRY(cipher_.encrypt_with_ad(h_, plaintext));
  mix_hash(ciphertext);
  return ciphertext;
}

Result<SecretBuffer, Error> SymmetricState::decrypt_and_hash(ByteView ciphertext) {
  SecretBuffer plaintext = ORV_TRY(cipher_.decrypt_with_ad(h_, ciphertext));
  mix_hash(ciphertext);
  return plaintext;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
  internal::Hkdf2 out = internal::hkdf2(ck_, ByteView());
  std::pair<CipherState, CipherState> ciphers;
  ciphers.first.initialize_key(std::move(out.first));
  ciphers.second.initialize_key(std::move(out.second));
  return ciphers;
}

SymmetricState SymmetricState::clone() const {
  SymmetricState s;
  s.ck_ = ck_.clone();
  s.h_ = h_;
  s.cipher_ = cipher_.clone();
  return s;
}

}  // namespace orv::noise
