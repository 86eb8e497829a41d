// The two constructions behind the public ChaCha20-Poly1305 and
// XChaCha20-Poly1305 functions, callable one by one so that tests can run
// the published vectors through each and compare them at every length.
//
// The public functions use libsodium below openssl_chacha_min_bytes() of
// plaintext and OpenSSL (XChaCha20 as libsodium's HChaCha20 subkey followed
// by OpenSSL's ChaCha20-Poly1305) from there on. OpenSSL's per-message EVP
// set-up costs about as much as sealing a few hundred bytes, while its wider
// SIMD code runs about twice as fast as libsodium 1.0.18 on long inputs;
// crypto_bench measures both sides. Where the crossover lies depends on the
// CPU: with AVX2 alone it lies between 1 and 2 KiB; with AVX-512F OpenSSL
// switches to its 16-lane ChaCha20 above 512 bytes, and on AMD's cores the
// crossover lies between 513 and 576 bytes (sealing 1 KiB there takes about
// 0.7 of libsodium's time). On Intel's cores with AVX-512F the set-up costs
// more, about 0.9 us a message, and the crossover stays between 1.5 and
// 2 KiB (OpenSSL takes 1.1 of libsodium's time at 1 KiB, 1.0 at 1.5 KiB,
// 0.83 at 2 KiB). Below the threshold the public XChaCha20 call is
// libsodium's own, and the open libsodium's or the short open below, so the
// layer is never slower than raw libsodium.
#pragma once

#include <cstddef>

#include "core/crypto/aead.h"

namespace orv::crypto::internal {

inline constexpr size_t kOpensslChachaMinBytes = 2048;
inline constexpr size_t kOpensslChachaMinBytesAvx512 = 640;

// openssl_chacha_min_bytes is kOpensslChachaMinBytesAvx512 on an AMD
// x86-64 CPU with AVX-512F and kOpensslChachaMinBytes on any other, decided
// once per process. Both paths give the same bytes, so the choice only
// moves time.
size_t openssl_chacha_min_bytes();

inline bool use_openssl_chacha(size_t plaintext_len) { return plaintext_len >= openssl_chacha_min_bytes(); }

// Short texts open by a third way, also on libsodium: the same
// construction put together from its ChaCha20 stream, Poly1305 and
// constant-time compare (xchacha20poly1305_open_short), for texts of 1 to
// kShortOpenMaxBytes bytes, the size of a stored row. libsodium 1.0.18's
// AEAD makes a short text's key stream one 64-byte block at a time, which
// costs about twice a four-block run of the stream; from about 512 bytes of
// stream on its own AEAD is as fast again. An empty text keeps the AEAD.
inline constexpr size_t kShortOpenMaxBytes = 448;

inline bool use_short_open(size_t plaintext_len) {
  return plaintext_len > 0 && plaintext_len <= kShortOpenMaxBytes;
}

// xchacha20poly1305_open_short is xchacha20poly1305_open_to for texts of at
// most kShortOpenMaxBytes bytes (longer ones are kOpenFailed): the tag is
// checked before anything is written to `out`.
Result<size_t, Error> xchacha20poly1305_open_short(const AeadKey& key, const XNonce& nonce,
                                                   ByteView aad, ByteView ciphertext,
                                                   std::span<uint8_t> out);

Bytes chacha20poly1305_seal_sodium(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                   ByteView plaintext);
Result<Bytes, Error> chacha20poly1305_open_sodium(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                                  ByteView ciphertext);
// The OpenSSL paths hand inputs past EVP's 2 GiB limit to libsodium.
Bytes chacha20poly1305_seal_openssl(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                    ByteView plaintext);
Result<Bytes, Error> chacha20poly1305_open_openssl(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                                   ByteView ciphertext);
Bytes xchacha20poly1305_seal_openssl(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                     ByteView plaintext);
Result<Bytes, Error> xchacha20poly1305_open_openssl(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                    ByteView ciphertext);
// The XChaCha20 seals into `out`, exactly plaintext.size() + 16 bytes long
// and either the plaintext's own storage or apart from it (the public
// xchacha20poly1305_seal_to checks both).
void xchacha20poly1305_seal_sodium_to(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext,
                                      std::span<uint8_t> out);
void xchacha20poly1305_seal_openssl_to(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext,
                                       std::span<uint8_t> out);

}  // namespace orv::crypto::internal
