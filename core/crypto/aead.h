// Authenticated encryption and the block cipher modes the protocols need.
//
// Seal functions return ciphertext || tag. Open functions return the
// plaintext, or kOpenFailed when the tag does not match or the input is
// shorter than a tag; they never return unauthenticated plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

using AeadKey = SecretArray<32>;
using XNonce = std::array<uint8_t, 24>;
using IetfNonce = std::array<uint8_t, 12>;

inline constexpr size_t kAeadTagSize = 16;

// XChaCha20-Poly1305 (IETF variant, 24-byte nonce).
Bytes xchacha20poly1305_seal(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext);
Result<Bytes, Error> xchacha20poly1305_open(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                            ByteView ciphertext);
// xchacha20poly1305_open_to is xchacha20poly1305_open writing the plaintext
// (ciphertext.size() - 16 bytes) into `out`, which must be at least that
// long, so a caller opening many rows reuses one buffer it wipes itself. On
// failure `out` holds no plaintext. Returns the plaintext length.
Result<size_t, Error> xchacha20poly1305_open_to(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                ByteView ciphertext, std::span<uint8_t> out);
// xchacha20poly1305_seal_to is xchacha20poly1305_seal writing
// ciphertext || tag (plaintext.size() + 16 bytes) into `out`, so a caller
// that holds a buffer already does not pay for a fresh one being zeroed
// and then overwritten. `out` may begin at the plaintext itself, sealing it
// in place; any other overlap, or an `out` too short, is kBadLength and
// nothing is written. Returns the sealed length.
Result<size_t, Error> xchacha20poly1305_seal_to(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                ByteView plaintext, std::span<uint8_t> out);
// XChaCha20-Poly1305 through libsodium alone. The functions above give the
// same bytes; they pick libsodium or OpenSSL by length, whichever is faster
// (core/crypto/internal/aead_paths.h).
Bytes xchacha20poly1305_seal_sodium(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                    ByteView plaintext);
Result<Bytes, Error> xchacha20poly1305_open_sodium(const AeadKey& key, const XNonce& nonce,
                                                   ByteView aad, ByteView ciphertext);

// xchacha20poly1305_seal_random draws a fresh nonce and returns
// nonce (24 bytes) || ciphertext || tag; a failing random source is
// kRandomFailed and nothing is sealed. xchacha20poly1305_open_random reads
// that layout back.
Result<Bytes, Error> xchacha20poly1305_seal_random(const AeadKey& key, ByteView aad, ByteView plaintext);
Result<Bytes, Error> xchacha20poly1305_open_random(const AeadKey& key, ByteView aad, ByteView sealed);

// ChaCha20-Poly1305 (RFC 8439, 12-byte nonce).
Bytes chacha20poly1305_seal(const AeadKey& key, const IetfNonce& nonce, ByteView aad, ByteView plaintext);
Result<Bytes, Error> chacha20poly1305_open(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                           ByteView ciphertext);

// AES-GCM with a 16-, 24- or 32-byte key, an IV of 1 to 128 bytes (the
// provider's limit; longer IVs are kBadLength) and a 16-byte tag.
Result<Bytes, Error> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext);
Result<Bytes, Error> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext);

// AES-256-CBC with PKCS#7 padding. Decryption of bad padding is kOpenFailed;
// callers authenticate the ciphertext first (the padding check is not a MAC).
Bytes aes256_cbc_encrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv,
                         ByteView plaintext);
Result<Bytes, Error> aes256_cbc_decrypt(std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t, 16> iv, ByteView ciphertext);

}  // namespace orv::crypto
