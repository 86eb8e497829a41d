#include "core/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>

namespace orv::crypto {
namespace {

struct MdFree {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// OpenSSL looks an algorithm up in its provider tables, under a lock, each
// time a one-shot call names it, which costs more than hashing a short
// input (a tree hash hashes thousands). The algorithms are fetched once per
// process and kept; the contexts are per thread, so no call waits for
// another.
//
// Fetching can only fail without the default provider; the built-in method
// still gives the same output then.
const EVP_MD* sha256_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  return md ? md.get() : EVP_sha256();
}

const EVP_MD* sha512_md() {
  static const std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  return md ? md.get() : EVP_sha512();
}

// one_digest hashes data with a context kept for this thread and algorithm;
// a digest context holds nothing secret once finished.
template <size_t N>
std::array<uint8_t, N> one_digest(EVP_MD_CTX* ctx, const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> d{};
  unsigned int len = 0;
  if (ctx == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx, d.data(), &len) != 1) {
    EVP_Digest(data.data(), data.size(), d.data(), &len, md, nullptr);
  }
  return d;
}

// mac_template is this thread's unkeyed HMAC context for one digest. Each
// MAC runs on a copy that is freed (and so wiped) when it is done, so no
// key-derived state stays behind in a long-lived context.
EVP_MAC_CTX* mac_template(bool sha512) {
  static const std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return nullptr;
  auto make = [&](const char* digest) {
    MacCtx ctx(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    if (ctx && EVP_MAC_CTX_set_params(ctx.get(), params) != 1) ctx.reset();
    return ctx;
  };
  thread_local MacCtx t256 = make("SHA256");
  thread_local MacCtx t512 = make("SHA512");
  return sha512 ? t512.get() : t256.get();
}

template <size_t N>
std::array<uint8_t, N> one_hmac(bool sha512, ByteView key, ByteView data) {
  std::array<uint8_t, N> d{};
  // A null key would mean "keep the previous one"; an empty key must be a
  // real, empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  size_t len = 0;
  if (EVP_MAC_CTX* tmpl = mac_template(sha512)) {
    MacCtx ctx(EVP_MAC_CTX_dup(tmpl));
    if (ctx && EVP_MAC_init(ctx.get(), k, key.size(), nullptr) == 1 &&
        EVP_MAC_update(ctx.get(), data.data(), data.size()) == 1 &&
        EVP_MAC_final(ctx.get(), d.data(), &len, d.size()) == 1 && len == N) {
      return d;
    }
  }
  unsigned int ulen = 0;
  HMAC(sha512 ? sha512_md() : sha256_md(), k, static_cast<int>(key.size()), data.data(), data.size(), d.data(),
       &ulen);
  return d;
}

}  // namespace

Sha256Digest sha256(ByteView data) {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return one_digest<32>(ctx.get(), sha256_md(), data);
}

Sha512Digest sha512(ByteView data) {
  thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return one_digest<64>(ctx.get(), sha512_md(), data);
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) { return one_hmac<32>(false, key, data); }

Sha512Digest hmac_sha512(ByteView key, ByteView data) { return one_hmac<64>(true, key, data); }

struct Sha256::State {
  EVP_MD_CTX* ctx;
};

Sha256::Sha256() : state_(new State{EVP_MD_CTX_new()}) { EVP_DigestInit_ex(state_->ctx, sha256_md(), nullptr); }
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
