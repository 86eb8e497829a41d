// Hashes, MACs and key derivation.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/crypto/error.h"

namespace orv::crypto {

using Sha256Digest = std::array<uint8_t, 32>;
using Sha512Digest = std::array<uint8_t, 64>;

Sha256Digest sha256(ByteView data);
Sha512Digest sha512(ByteView data);
Sha256Digest hmac_sha256(ByteView key, ByteView data);
Sha512Digest hmac_sha512(ByteView key, ByteView data);

// Incremental SHA-256 for transcript hashes.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Sha256Digest finish();  // the object may not be updated afterwards

 private:
  struct State;
  State* state_;
};

// HKDF (RFC 5869). Extract gives the pseudorandom key; expand fails with
// kBadLength past 255 hash lengths.
SecretArray<32> hkdf_sha256_extract(ByteView salt, ByteView ikm);
Result<SecretBuffer, Error> hkdf_sha256_expand(ByteView prk, ByteView info, size_t length);
Result<SecretBuffer, Error> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length);
SecretArray<64> hkdf_sha512_extract(ByteView salt, ByteView ikm);
Result<SecretBuffer, Error> hkdf_sha512_expand(ByteView prk, ByteView info, size_t length);
Result<SecretBuffer, Error> hkdf_sha512(ByteView salt, ByteView ikm, ByteView info, size_t length);

}  // namespace orv::crypto
