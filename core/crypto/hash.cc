#include "core/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace orv::crypto {

Sha256Digest sha256(ByteView data) {
  Sha256Digest d{};
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Sha512Digest sha512(ByteView data) {
  Sha512Digest d{};
  SHA512(data.data(), data.size(), d.data());
  return d;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  Sha256Digest d{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), d.data(), &len);
  return d;
}

Sha512Digest hmac_sha512(ByteView key, ByteView data) {
  Sha512Digest d{};
  unsigned int len = 0;
  static const uint8_t kEmpty = 0;
  HMAC(EVP_sha512(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), d.data(), &len);
  return d;
}

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(state_->ctx);
  delete state_;
}
Sha256::Sha256(const Sha256& other) : state_(new State{EVP_MD_CTX_new()}) {
  EVP_MD_CTX_copy_ex(state_->ctx, other.state_->ctx);
}
void Sha256::update(ByteView data) { EVP_DigestUpdate(state_->ctx, data.data(), data.size()); }
Sha256Digest Sha256::finish() {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, d.data(), &len);
  return d;
}

namespace {

template <size_t H, typename Mac>
Result<SecretBuffer, Error> hkdf_expand(ByteView prk, ByteView info, size_t length, Mac mac) {
  if (length > 255 * H) return Err(Error::kBadLength);
  SecretBuffer out(length);
  Bytes block;
  block.reserve(H + info.size() + 1);
  std::array<uint8_t, H> t{};
  size_t done = 0;
  for (uint8_t i = 1; done < length; ++i) {
    block.clear();
    if (i > 1) block.insert(block.end(), t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = mac(prk, block);
    size_t n = std::min(H, length - done);
    std::memcpy(out.data() + done, t.data(), n);
    done += n;
  }
  secure_wipe(t);
  secure_wipe(block);
  return out;
}

}  // namespace

SecretArray<32> hkdf_sha256_extract(ByteView salt, ByteView ikm) {
  auto d = hmac_sha256(salt, ikm);
  auto out = SecretArray<32>::from(d);
  secure_wipe(d);
  return out;
}

Result<SecretBuffer, Error> hkdf_sha256_expand(ByteView prk, ByteView info, size_t length) {
  return hkdf_expand<32>(prk, info, length, [](ByteView k, ByteView m) { return hmac_sha256(k, m); });
}

Result<SecretBuffer, Error> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  auto prk = hkdf_sha256_extract(salt, ikm);
  return hkdf_sha256_expand(prk, info, length);
}

SecretArray<64> hkdf_sha512_extract(ByteView salt, ByteView ikm) {
  auto d = hmac_sha512(salt, ikm);
  auto out = SecretArray<64>::from(d);
  secure_wipe(d);
  return out;
}

Result<SecretBuffer, Error> hkdf_sha512_expand(ByteView prk, ByteView info, size_t length) {
  return hkdf_expand<64>(prk, info, length, [](ByteView k, ByteView m) { return hmac_sha512(k, m); });
}

Result<SecretBuffer, Error> hkdf_sha512(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  auto prk = hkdf_sha512_extract(salt, ikm);
  return hkdf_sha512_expand(prk, info, length);
}

}  // namespace orv::crypto
