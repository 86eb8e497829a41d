// BLAKE2s-256 and the HMAC and HKDF built on it, as the handshake uses them.
//
// HMAC is the RFC 2104 construction over BLAKE2s with its 64-byte block (not
// BLAKE2s's own keyed mode), and HKDF is the two- and three-output form the
// handshake's key schedule uses. All functions are pure and safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/base/bytes.h"
#include "core/base/secret.h"

namespace orv::noise::internal {

inline constexpr size_t kHashLen = 32;
inline constexpr size_t kBlockLen = 64;

using Digest = std::array<uint8_t, kHashLen>;

// blake2s hashes the concatenation of parts. It aborts only if the OpenSSL
// provider lacks BLAKE2S-256, which would make every handshake impossible.
Digest blake2s(std::initializer_list<ByteView> parts);

// hmac_blake2s is HMAC-BLAKE2s(key, concatenation of parts). Keys longer than
// a block are hashed first, as HMAC requires.
SecretArray<kHashLen> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts);

// hkdf2 and hkdf3 derive two or three 32-byte outputs from a chaining key and
// input key material; the temporary key is wiped before they return.
struct Hkdf2 {
  SecretArray<kHashLen> first;
  SecretArray<kHashLen> second;
};
struct Hkdf3 {
  SecretArray<kHashLen> first;
  SecretArray<kHashLen> second;
  SecretArray<kHashLen> third;
};
Hkdf2 hkdf2(ByteView chaining_key, ByteView ikm);
Hkdf3 hkdf3(ByteView chaining_key, ByteView ikm);

}  // namespace orv::noise::internal
