/*
 * Computes BLAKE2s-256 through OpenSSL's EVP interface and builds HMAC, then HKDF, on top of it. A
 * Hasher serves one digest: construct it, update it with each part in order, then finish once.
 * HMAC runs two such hashes, inner then outer, and HKDF chains HMAC calls under a temporary key so
 * that each output feeds the next.
 */
#include "core/noise/internal/blake2s.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace orv::noise::internal {
namespace {

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

// Fetched once: implicit fetching on every digest is slow in OpenSSL 3. The
// object lives for the whole process.
const EVP_MD* blake2s_md() {
  // C++ runs this initializer once even when threads race here. A failed fetch stays cached as
  // null, which the Hasher constructor turns into an abort.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
  return md;
}

// Incremental BLAKE2s over one context; any provider failure aborts, since a
// wrong digest would silently break every key derived from it.
class Hasher {
 public:
  Hasher() : ctx_(EVP_MD_CTX_new()) {
    const EVP_MD* md = blake2s_md();
    if (md == nullptr || ctx_ == nullptr || EVP_DigestInit_ex2(ctx_.get(), md, nullptr) != 1) {
      std::abort();
    }
  }
  void update(ByteView data) {
    // An empty view may carry a null pointer, so it is skipped; it would add nothing to the
    // digest.
    if (!data.empty() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
      std::abort();
    }
  }
  void finish(uint8_t* out) {
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1 || len != kHashLen) std::abort();
  }

 private:
  MdCtx ctx_;
};

}  // namespace

Digest blake2s(std::initializer_list<ByteView> parts) {
  Hasher h;
  for (ByteView p : parts) h.update(p);
  Digest d{};
  h.finish(d.data());
  return d;
}

SecretArray<kHashLen> hmac_blake2s(ByteView key, std::initializer_list<ByteView> parts) {
  // HMAC pads a short key with zeros to 64 bytes. Nothing below writes that padding, so the result
  // depends on this array starting zeroed.
  SecretArray<kBlockLen> block_key;
  if (key.size() > kBlockLen) {
    Digest hashed = blake2s({key});
    std::memcpy(block_key.data(), hashed.data(), kHashLen);
    secure_wipe(hashed);
  } else if (!key.empty()) {
    std::memcpy(block_key.data(), key.data(), key.size());
  }

  SecretArray<kBlockLen> pad;
  for (size_t i = 0; i < kBlockLen; ++i) pad.data()[i] = block_key.data()[i] ^ 0x36;
  SecretArray<kHashLen> inner;
  {
    Hasher h;
    h.update(pad.span());
    for (ByteView p : parts) h.update(p);
    h.finish(inner.data());
  }
  for (size_t i = 0; i < kBlockLen; ++i) pad.data()[i] = block_key.data()[i] ^ 0x5c;
  SecretArray<kHashLen> out;
  Hasher h;
  h.update(pad.span());
  h.update(inner.span());
  h.finish(out.data());
  return out;
}

namespace {
constexpr uint8_t kOne = 0x01;
constexpr uint8_t kTwo = 0x02;
constexpr uint8_t kThree = 0x03;
}  // namespace

Hkdf2 hkdf2(ByteView chaining_key, ByteView ikm) {
  SecretArray<kHashLen> temp_key = hmac_blake2s(chaining_key, {ikm});
  Hkdf2 out;
  out.first = hmac_blake2s(temp_key, {ByteView(&kOne, 1)});
  // The previous output goes before the counter byte: this is HMAC(temp_key, first || 0x02), a
  // 33-byte input.
  out.second = hmac_blake2s(temp_key, {out.first, ByteView(&kTwo, 1)});
  return out;
}

Hkdf3 hkdf3(ByteView chaining_key, ByteView ikm) {
  SecretArray<kHashLen> temp_key = hmac_blake2s(chaining_key, {ikm});
  Hkdf3 out;
  out.first = hmac_blake2s(temp_key, {ByteView(&kOne, 1)});
  out.second = hmac_blake2s(temp_key, {out.first, ByteView(&kTwo, 1)});
  out.third = hmac_blake2s(temp_key, {out.second, ByteView(&kThree, 1)});
  return out;
}

}  // namespace orv::noise::internal
