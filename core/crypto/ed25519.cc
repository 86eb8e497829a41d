#include "core/crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <memory>

#include "core/crypto/internal/sodium_init.h"
#include "core/crypto/random.h"

namespace orv::crypto {

Ed25519KeyPair Ed25519KeyPair::from_seed(const Ed25519Seed& seed) {
  Ed25519KeyPair kp;
  internal::ensure_sodium();
  kp.seed_ = seed.clone();
  crypto_sign_ed25519_seed_keypair(kp.public_key_.data(), kp.expanded_.data(), seed.data());
  return kp;
}

Ed25519KeyPair Ed25519KeyPair::clone() const {
  Ed25519KeyPair kp;
  kp.seed_ = seed_.clone();
  kp.expanded_ = expanded_.clone();
  kp.public_key_ = public_key_;
  return kp;
}

Result<Ed25519KeyPair, Error> Ed25519KeyPair::generate() {
  Ed25519Seed seed = ORV_TRY(random_secret<32>());
  return from_seed(seed);
}

namespace {

// Past this size a signature costs what its two SHA-512 passes over the
// message cost, and OpenSSL's SHA-512 runs well ahead of libsodium's; below
// it OpenSSL's fixed cost per signature (setting up its key, tens of
// microseconds) outweighs that. Ed25519 signing is deterministic, so both
// give the same signature.
constexpr size_t kLongMessage = 64 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// openssl_sign signs with OpenSSL, or returns false when OpenSSL fails
// (the caller then signs with libsodium). EVP_PKEY_free wipes the key copy.
bool openssl_sign(const Ed25519Seed& seed, std::span<const uint8_t> message,
                  Ed25519Signature& sig) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                    nullptr) != 1) {
    return false;
  }
  size_t len = sig.size();
  return EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) == 1 &&
         len == sig.size();
}

}  // namespace

Ed25519Signature Ed25519KeyPair::sign(std::span<const uint8_t> message) const {
  Ed25519Signature sig{};
  if (message.size() >= kLongMessage && openssl_sign(seed_, message, sig)) return sig;
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), expanded_.data());
  return sig;
}

namespace {
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
}  // namespace

// Strict RFC 8032 point decoding, used only to tell a key that is no point at
// all (kBadKey) from a signature that fails. The data is public, so plain
// big-number arithmetic is fine here and runs only on the failure path.
bool ed25519_point_decodes(std::span<const uint8_t, 32> encoding) {
  uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = encoding[31 - i];
  const bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;

  std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
  BnPtr p(BN_new()), y(BN_bin2bn(be, 32, nullptr)), d(BN_new()), t(BN_new()), u(BN_new()),
      v(BN_new()), x2(BN_new()), e(BN_new()), one(BN_new());
  if (!ctx || !p || !y || !d || !t || !u || !v || !x2 || !e || !one) return false;
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // non-canonical y
  BN_one(one.get());
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get());
  BN_set_word(d.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_sub(d.get(), p.get(), d.get());
  // u = y^2 - 1, v = d y^2 + 1
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) return !sign;
  // x^2 must be a square: x2^((p-1)/2) == 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(t.get());
}

Result<void, Error> ed25519_verify(std::span<const uint8_t, 32> public_key,
                                   std::span<const uint8_t> message,
                                   std::span<const uint8_t, 64> signature) {
  internal::ensure_sodium();
  // libsodium's verifier already applies every rule: canonical S below L,
  // R and A not of small order, canonical A, and the cofactorless equation
  // compared on encodings. Only the failure needs classifying.
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                          public_key.data()) == 0) {
    return Ok();
  }
  if (!ed25519_point_decodes(public_key)) return Err(Error::kBadKey);
  return Err(Error::kBadSignature);
}

}  // namespace orv::crypto
