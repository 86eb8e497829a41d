#include "core/crypto/aead.h"

#include <openssl/evp.h>
#include <sodium.h>

#include "core/crypto/internal/aead_paths.h"
#include "core/crypto/aead_many.h"
#include "core/crypto/internal/chacha_lanes.h"
#include "core/crypto/internal/sodium_init.h"
#include "core/crypto/random.h"

#include <climits>
#include <cstring>
#include <memory>

namespace orv::crypto {
namespace {

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Each thread keeps one cipher context; EVP_CipherInit_ex2 resets it per call.
EVP_CIPHER_CTX* thread_ctx() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// Ciphers are fetched once: implicit fetching on every init is slow in OpenSSL 3.
const EVP_CIPHER* fetched(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}
const EVP_CIPHER* chacha_cipher() {
  static const EVP_CIPHER* c = fetched("ChaCha20-Poly1305");
  return c;
}
const EVP_CIPHER* gcm_cipher(size_t key_len) {
  static const EVP_CIPHER* c128 = fetched("AES-128-GCM");
  static const EVP_CIPHER* c192 = fetched("AES-192-GCM");
  static const EVP_CIPHER* c256 = fetched("AES-256-GCM");
  switch (key_len) {
    case 16: return c128;
    case 24: return c192;
    case 32: return c256;
    default: return nullptr;
  }
}
const EVP_CIPHER* cbc_cipher() {
  static const EVP_CIPHER* c = fetched("AES-256-CBC");
  return c;
}

constexpr size_t kMaxGcmIv = 128;

// ChaCha20-Poly1305 is on the hot path of every sealed row and file chunk.
// Binding a context to the cipher costs more than sealing 64 bytes, so each
// thread keeps one context per direction bound once; a call then only sets
// key and nonce, which resets the cipher and MAC state.
EVP_CIPHER_CTX* bound_chacha_ctx(bool encrypt) {
  struct Bound {
    explicit Bound(int enc) : ctx(EVP_CIPHER_CTX_new()) {
      ok = ctx != nullptr && chacha_cipher() != nullptr &&
           EVP_CipherInit_ex2(ctx.get(), chacha_cipher(), nullptr, nullptr, enc, nullptr) == 1;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx;
    bool ok = false;
  };
  thread_local Bound seal(1);
  thread_local Bound open(0);
  Bound& b = encrypt ? seal : open;
  return b.ok ? b.ctx.get() : nullptr;
}

// start_cipher readies ctx for one message: a context bound to cipher
// already (bound) needs only key and IV; any other is bound here with the
// IV length set before the key.
bool start_cipher(EVP_CIPHER_CTX* ctx, bool bound, const EVP_CIPHER* cipher, ByteView key, ByteView iv,
                  int enc) {
  if (!bound) {
    size_t iv_len = iv.size();
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t("ivlen", &iv_len), OSSL_PARAM_construct_end()};
    if (EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, enc, params) != 1) return false;
  }
  return EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), enc, nullptr) == 1;
}

bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// output_buffer is n zero bytes for a cipher to overwrite: a Bytes cannot
// be sized without writing every byte, so the seals that return one pay
// for that, and callers with a buffer of their own seal into it instead
// (xchacha20poly1305_seal_to). assign() zeroes through memset; the sized
// constructor is inlined by g++ as `rep stos`, whose start-up alone costs
// about 5% of a 64-byte seal.
[[gnu::noinline]] Bytes output_buffer(size_t n) {
  Bytes out;
  out.assign(n, 0);
  return out;
}

// aead_seal_to runs an AEAD cipher into out, which holds pt.size() + 16
// bytes and is either pt's own storage or apart from it; bound_ctx, when
// given, is a context bound to cipher already (see bound_chacha_ctx).
bool aead_seal_to(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView aad, ByteView pt,
                  std::span<uint8_t> out, EVP_CIPHER_CTX* bound_ctx = nullptr) {
  EVP_CIPHER_CTX* ctx = bound_ctx != nullptr ? bound_ctx : thread_ctx();
  if (cipher == nullptr || ctx == nullptr || !fits_int(pt.size()) || !fits_int(aad.size())) {
    return false;
  }
  if (!start_cipher(ctx, bound_ctx != nullptr, cipher, key, iv, 1)) return false;
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!pt.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), static_cast<int>(pt.size())) != 1) {
    return false;
  }
  if (EVP_EncryptFinal_ex(ctx, out.data() + pt.size(), &len) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + pt.size()) == 1;
}

bool aead_seal(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView aad, ByteView pt, Bytes& out,
               EVP_CIPHER_CTX* bound_ctx = nullptr) {
  out.resize(pt.size() + kAeadTagSize);
  return aead_seal_to(cipher, key, iv, aad, pt, out, bound_ctx);
}

// sealable_into says whether `out` can take the seal of `plaintext`: long
// enough for text and tag, and either the text's own storage (sealing in
// place) or apart from it. Those are the two layouts both libraries take;
// under any other overlap their block-wide code could read text it had
// already overwritten.
bool sealable_into(ByteView plaintext, std::span<const uint8_t> out) {
  if (out.size() < plaintext.size() || out.size() - plaintext.size() < kAeadTagSize) return false;
  if (plaintext.empty() || out.data() == plaintext.data()) return true;
  const auto p = reinterpret_cast<uintptr_t>(plaintext.data());
  const auto o = reinterpret_cast<uintptr_t>(out.data());
  return o + out.size() <= p || p + plaintext.size() <= o;
}

Result<Bytes, Error> aead_open(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView aad,
                               ByteView ct, EVP_CIPHER_CTX* bound_ctx = nullptr) {
  EVP_CIPHER_CTX* ctx = bound_ctx != nullptr ? bound_ctx : thread_ctx();
  if (cipher == nullptr || ctx == nullptr) return Err(Error::kInternal);
  if (ct.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  if (!fits_int(ct.size()) || !fits_int(aad.size())) return Err(Error::kBadLength);
  const size_t pt_len = ct.size() - kAeadTagSize;
  if (!start_cipher(ctx, bound_ctx != nullptr, cipher, key, iv, 0)) return Err(Error::kBadLength);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return Err(Error::kInternal);
  }
  Bytes out(pt_len);
  if (pt_len != 0 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(pt_len)) != 1) {
    return Err(Error::kInternal);
  }
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ct.data() + pt_len, kAeadTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag) != 1) {
    return Err(Error::kInternal);
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + pt_len, &len) != 1) {
    secure_wipe(out);
    return Err(Error::kOpenFailed);
  }
  return out;
}

// The XChaCha20 subkey and the 12-byte nonce that follow from a 24-byte nonce.
void xchacha_subkey(const AeadKey& key, const XNonce& nonce, SecretArray<32>& subkey,
                    IetfNonce& inner) {
  internal::ensure_sodium();
  crypto_core_hchacha20(subkey.data(), nonce.data(), key.data(), nullptr);
  inner.fill(0);
  std::memcpy(inner.data() + 4, nonce.data() + 16, 8);
}

}  // namespace

namespace internal {

size_t openssl_chacha_min_bytes() {
  static const size_t threshold = [] {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    // The same feature bit OpenSSL's ChaCha20 dispatch tests; on Intel's
    // cores with it the crossover stays where AVX2 puts it.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_is("amd")) return kOpensslChachaMinBytesAvx512;
#endif
    return kOpensslChachaMinBytes;
  }();
  return threshold;
}

// Associated data up to this length (a store row's is 51 bytes) goes into
// the short open's one-shot MAC input; longer goes to the MAC in parts.
constexpr size_t kShortOpenOneShotAad = 64;

// finish_short_open checks the tag of a short text under its key stream
// (block 0 the one-time key, blocks 1 on for the text) and, when it holds,
// writes the text's plaintext to out.
static Result<size_t, Error> finish_short_open(const uint8_t* stream, ByteView aad, ByteView ciphertext,
                                               std::span<uint8_t> out) {
  const size_t n = ciphertext.size() - kAeadTagSize;
  static constexpr uint8_t kZeros[16] = {};
  uint8_t lengths[16];
  const uint64_t aad_len = aad.size(), text_len = n;
  for (int i = 0; i < 8; ++i) {
    lengths[i] = static_cast<uint8_t>(aad_len >> (8 * i));
    lengths[8 + i] = static_cast<uint8_t>(text_len >> (8 * i));
  }
  const size_t aad_padded = (aad.size() + 15) / 16 * 16;
  const size_t text_padded = (n + 15) / 16 * 16;
  uint8_t tag[kAeadTagSize];
  if (aad.size() <= kShortOpenOneShotAad) {
    // The MAC's whole input (associated data, text, their padding and
    // lengths; none of it secret) laid out once and authenticated in one
    // call: libsodium's one-shot Poly1305 is about a fifth faster on a
    // stored row than the same bytes fed to it in five parts.
    uint8_t input[kShortOpenOneShotAad + 16 + kShortOpenMaxBytes + 16 + 16] = {};
    if (!aad.empty()) std::memcpy(input, aad.data(), aad.size());
    std::memcpy(input + aad_padded, ciphertext.data(), n);
    std::memcpy(input + aad_padded + text_padded, lengths, sizeof(lengths));
    crypto_onetimeauth_poly1305(tag, input, aad_padded + text_padded + sizeof(lengths),
                                stream);
  } else {
    crypto_onetimeauth_poly1305_state mac;
    crypto_onetimeauth_poly1305_init(&mac, stream);
    crypto_onetimeauth_poly1305_update(&mac, aad.data(), aad.size());
    crypto_onetimeauth_poly1305_update(&mac, kZeros, aad_padded - aad.size());
    crypto_onetimeauth_poly1305_update(&mac, ciphertext.data(), n);
    crypto_onetimeauth_poly1305_update(&mac, kZeros, text_padded - n);
    crypto_onetimeauth_poly1305_update(&mac, lengths, sizeof(lengths));
    crypto_onetimeauth_poly1305_final(&mac, tag);
    secure_wipe(&mac, sizeof(mac));
  }
  // The tag is checked, in constant time, before any text is written.
  const bool authentic = crypto_verify_16(tag, ciphertext.data() + n) == 0;
  secure_wipe(tag, sizeof(tag));
  if (!authentic) return Err(Error::kOpenFailed);
  const uint8_t* ks = stream + 64;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(ciphertext[i] ^ ks[i]);
  return n;
}

Result<size_t, Error> xchacha20poly1305_open_short(const AeadKey& key, const XNonce& nonce,
                                                   ByteView aad, ByteView ciphertext,
                                                   std::span<uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  const size_t n = ciphertext.size() - kAeadTagSize;
  if (n > kShortOpenMaxBytes || out.size() < n) return Err(Error::kOpenFailed);
  SecretArray<32> subkey;
  IetfNonce inner;
  xchacha_subkey(key, nonce, subkey, inner);
  // Block 0 of the stream is the one-time key, blocks 1 on the key stream
  // for the text, as in the AEAD construction. The stream is made whole in
  // one call of 256 or 512 bytes, which libsodium runs four blocks at a
  // time; its AEAD would make block 0 alone and the text's blocks one by
  // one, at about twice the cost for a few hundred bytes.
  // The stream is not zeroed first: the call writes all `made` bytes, and
  // those are what is wiped on every way out.
  constexpr size_t kChunk = 256;
  struct Stream {
    uint8_t bytes[64 + kShortOpenMaxBytes];
    size_t made;
    ~Stream() { secure_wipe(bytes, made); }
  } stream;
  stream.made = (64 + n + kChunk - 1) / kChunk * kChunk;
  static_assert((64 + kShortOpenMaxBytes) % kChunk == 0);
  crypto_stream_chacha20_ietf(stream.bytes, stream.made, inner.data(), subkey.data());
  return finish_short_open(stream.bytes, aad, ciphertext, out);
}

Bytes chacha20poly1305_seal_sodium(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                   ByteView plaintext) {
  ensure_sodium();
  Bytes out = output_buffer(plaintext.size() + kAeadTagSize);
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &n, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, nonce.data(), key.data());
  return out;
}

Result<Bytes, Error> chacha20poly1305_open_sodium(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                                  ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  ensure_sodium();
  // libsodium checks the tag before it writes any plaintext.
  Bytes out = output_buffer(ciphertext.size() - kAeadTagSize);
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(), ciphertext.size(),
                                                aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return Err(Error::kOpenFailed);
  }
  return out;
}

Bytes chacha20poly1305_seal_openssl(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                    ByteView plaintext) {
  Bytes out;
  if (aead_seal(chacha_cipher(), key, nonce, aad, plaintext, out, bound_chacha_ctx(true))) return out;
  // EVP takes int lengths: past 2 GiB libsodium, which takes 64-bit ones,
  // seals instead (the output is the same).
  return chacha20poly1305_seal_sodium(key, nonce, aad, plaintext);
}

Result<Bytes, Error> chacha20poly1305_open_openssl(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                                   ByteView ciphertext) {
  if (!fits_int(ciphertext.size()) || !fits_int(aad.size())) {
    return chacha20poly1305_open_sodium(key, nonce, aad, ciphertext);
  }
  return aead_open(chacha_cipher(), key, nonce, aad, ciphertext, bound_chacha_ctx(false));
}

void xchacha20poly1305_seal_sodium_to(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext,
                                      std::span<uint8_t> out) {
  ensure_sodium();
  // libsodium xors the stream into `out`, then authenticates what it wrote,
  // so `out` may be the plaintext's own storage.
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), aad.data(),
                                             aad.size(), nullptr, nonce.data(), key.data());
}

void xchacha20poly1305_seal_openssl_to(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext,
                                       std::span<uint8_t> out) {
  SecretArray<32> subkey;
  IetfNonce inner;
  xchacha_subkey(key, nonce, subkey, inner);
  if (aead_seal_to(chacha_cipher(), subkey, inner, aad, plaintext, out, bound_chacha_ctx(true))) return;
  // Past EVP's int lengths, libsodium's ChaCha20-Poly1305 under the same
  // subkey gives the same bytes.
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, plaintext.data(), plaintext.size(), aad.data(),
                                            aad.size(), nullptr, inner.data(), subkey.data());
}

Bytes xchacha20poly1305_seal_openssl(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                     ByteView plaintext) {
  Bytes out = output_buffer(plaintext.size() + kAeadTagSize);
  xchacha20poly1305_seal_openssl_to(key, nonce, aad, plaintext, out);
  return out;
}

Result<Bytes, Error> xchacha20poly1305_open_openssl(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                    ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  SecretArray<32> subkey;
  IetfNonce inner;
  xchacha_subkey(key, nonce, subkey, inner);
  return chacha20poly1305_open_openssl(subkey, inner, aad, ciphertext);
}

}  // namespace internal

// The public entry points pick the faster construction by length; both give
// the same bytes (the Wycheproof vectors run through each).
Bytes chacha20poly1305_seal(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                            ByteView plaintext) {
  if (internal::use_openssl_chacha(plaintext.size())) {
    return internal::chacha20poly1305_seal_openssl(key, nonce, aad, plaintext);
  }
  return internal::chacha20poly1305_seal_sodium(key, nonce, aad, plaintext);
}

Result<Bytes, Error> chacha20poly1305_open(const AeadKey& key, const IetfNonce& nonce, ByteView aad,
                                           ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  if (internal::use_openssl_chacha(ciphertext.size() - kAeadTagSize)) {
    return internal::chacha20poly1305_open_openssl(key, nonce, aad, ciphertext);
  }
  return internal::chacha20poly1305_open_sodium(key, nonce, aad, ciphertext);
}

namespace {

// seal_xchacha seals by the faster construction into `out`, which
// sealable_into accepted and which holds exactly text and tag.
void seal_xchacha(const AeadKey& key, const XNonce& nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out) {
  if (internal::use_openssl_chacha(plaintext.size())) {
    internal::xchacha20poly1305_seal_openssl_to(key, nonce, aad, plaintext, out);
  } else {
    internal::xchacha20poly1305_seal_sodium_to(key, nonce, aad, plaintext, out);
  }
}

}  // namespace

Bytes xchacha20poly1305_seal(const AeadKey& key, const XNonce& nonce, ByteView aad,
                             ByteView plaintext) {
  Bytes out = output_buffer(plaintext.size() + kAeadTagSize);
  seal_xchacha(key, nonce, aad, plaintext, out);
  return out;
}

Result<size_t, Error> xchacha20poly1305_seal_to(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                ByteView plaintext, std::span<uint8_t> out) {
  if (!sealable_into(plaintext, out)) return Err(Error::kBadLength);
  const size_t n = plaintext.size() + kAeadTagSize;
  seal_xchacha(key, nonce, aad, plaintext, out.first(n));
  return n;
}

Result<Bytes, Error> xchacha20poly1305_open(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                            ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  const size_t n = ciphertext.size() - kAeadTagSize;
  if (internal::use_short_open(n)) {
    Bytes out = output_buffer(n);
    if (auto opened = internal::xchacha20poly1305_open_short(key, nonce, aad, ciphertext, out);
        !opened) {
      return Err(opened.error());
    }
    return out;
  }
  if (internal::use_openssl_chacha(n)) {
    return internal::xchacha20poly1305_open_openssl(key, nonce, aad, ciphertext);
  }
  return xchacha20poly1305_open_sodium(key, nonce, aad, ciphertext);
}

Result<size_t, Error> xchacha20poly1305_open_to(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                                ByteView ciphertext, std::span<uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  const size_t n = ciphertext.size() - kAeadTagSize;
  if (out.size() < n) return Err(Error::kOpenFailed);
  if (internal::use_openssl_chacha(n)) {
    // Long rows: the OpenSSL path is faster even with the copy.
    auto opened = internal::xchacha20poly1305_open_openssl(key, nonce, aad, ciphertext);
    if (!opened) return Err(opened.error());
    std::memcpy(out.data(), opened->data(), n);
    secure_wipe(opened->data(), opened->size());
    return n;
  }
  if (internal::use_short_open(n)) {
    return internal::xchacha20poly1305_open_short(key, nonce, aad, ciphertext, out);
  }
  internal::ensure_sodium();
  // libsodium checks the tag before it decrypts and clears the output on a
  // mismatch.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), nullptr, nullptr, ciphertext.data(), ciphertext.size(),
                                                 aad.data(), aad.size(), nonce.data(), key.data()) != 0) {
    return Err(Error::kOpenFailed);
  }
  return n;
}

namespace {

// open_in_lanes opens up to kOpenManyLanes short texts (each 1 to
// kShortOpenMaxBytes bytes, with room for its plaintext) together: their
// HChaCha20 subkeys in one run of the lanes, then every block of their key
// streams, sixteen blocks a run, then each text's tag and text as the short
// open does it.
void open_in_lanes(const AeadKey& key, const OpenJob* const jobs[], size_t count,
                   std::optional<size_t>* const opened[]) {
  using internal::kChachaLanes;
  static_assert(kOpenManyLanes == kChachaLanes);
  constexpr size_t kBlocks = (64 + internal::kShortOpenMaxBytes) / 64;
  struct Streams {
    uint8_t subkeys[kChachaLanes][32];
    uint8_t inner[kChachaLanes][12];
    uint8_t blocks[kChachaLanes][kBlocks][64];
    size_t used[kChachaLanes];
    size_t count = 0;
    // Only what was made is wiped: the rest was never written.
    ~Streams() {
      secure_wipe(subkeys, sizeof(subkeys));
      for (size_t i = 0; i < count; ++i) secure_wipe(blocks[i], used[i] * 64);
    }
  } st;
  st.count = count;
  const uint8_t* inputs[kChachaLanes] = {};
  for (size_t i = 0; i < count; ++i) {
    inputs[i] = jobs[i]->nonce->data();
    std::memset(st.inner[i], 0, 4);
    std::memcpy(st.inner[i] + 4, jobs[i]->nonce->data() + 16, 8);
    st.used[i] = 1 + (jobs[i]->ciphertext.size() - kAeadTagSize + 63) / 64;
  }
  internal::hchacha20_lanes(key.data(), inputs, count, st.subkeys);
  // Every block of every stream, sixteen to a run of the lanes.
  internal::ChachaBlock pending[kChachaLanes] = {};
  uint8_t* targets[kChachaLanes] = {};
  size_t lanes = 0;
  for (size_t i = 0; i < count; ++i) {
    for (size_t b = 0; b < st.used[i]; ++b) {
      pending[lanes] = internal::ChachaBlock{st.subkeys[i], st.inner[i], static_cast<uint32_t>(b)};
      targets[lanes] = st.blocks[i][b];
      if (++lanes == kChachaLanes) {
        internal::chacha20_lanes(pending, lanes, targets);
        lanes = 0;
      }
    }
  }
  if (lanes != 0) internal::chacha20_lanes(pending, lanes, targets);
  for (size_t i = 0; i < count; ++i) {
    auto done = internal::finish_short_open(&st.blocks[i][0][0], jobs[i]->aad, jobs[i]->ciphertext, jobs[i]->out);
    *opened[i] = done ? std::optional<size_t>(*done) : std::nullopt;
  }
}

}  // namespace

static_assert(kOpenManyShortMax == internal::kShortOpenMaxBytes);

bool opens_in_lanes() { return internal::chacha_lanes_available(); }

void xchacha20poly1305_open_many(const AeadKey& key, std::span<const OpenJob> jobs,
                                 std::span<std::optional<size_t>> opened) {
  internal::ensure_sodium();
  const bool lanes = internal::chacha_lanes_available();
  const OpenJob* batch[kOpenManyLanes] = {};
  std::optional<size_t>* results[kOpenManyLanes] = {};
  size_t waiting = 0;
  for (size_t i = 0; i < jobs.size() && i < opened.size(); ++i) {
    const OpenJob& job = jobs[i];
    const size_t n = job.ciphertext.size() >= kAeadTagSize ? job.ciphertext.size() - kAeadTagSize : 0;
    if (lanes && job.nonce != nullptr && job.ciphertext.size() >= kAeadTagSize && internal::use_short_open(n) &&
        !internal::use_openssl_chacha(n) && job.out.size() >= n) {
      batch[waiting] = &job;
      results[waiting] = &opened[i];
      if (++waiting == kOpenManyLanes) {
        open_in_lanes(key, batch, waiting, results);
        waiting = 0;
      }
      continue;
    }
    if (job.nonce == nullptr) {
      opened[i] = std::nullopt;
      continue;
    }
    auto done = xchacha20poly1305_open_to(key, *job.nonce, job.aad, job.ciphertext, job.out);
    opened[i] = done ? std::optional<size_t>(*done) : std::nullopt;
  }
  if (waiting != 0) open_in_lanes(key, batch, waiting, results);
}

Bytes xchacha20poly1305_seal_sodium(const AeadKey& key, const XNonce& nonce, ByteView aad,
                                    ByteView plaintext) {
  Bytes out = output_buffer(plaintext.size() + kAeadTagSize);
  internal::xchacha20poly1305_seal_sodium_to(key, nonce, aad, plaintext, out);
  return out;
}

Result<Bytes, Error> xchacha20poly1305_open_sodium(const AeadKey& key, const XNonce& nonce,
                                                   ByteView aad, ByteView ciphertext) {
  if (ciphertext.size() < kAeadTagSize) return Err(Error::kOpenFailed);
  internal::ensure_sodium();
  Bytes out = output_buffer(ciphertext.size() - kAeadTagSize);
  unsigned long long n = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, ciphertext.data(),
                                                 ciphertext.size(), aad.data(), aad.size(),
                                                 nonce.data(), key.data()) != 0) {
    return Err(Error::kOpenFailed);
  }
  return out;
}

Result<Bytes, Error> xchacha20poly1305_seal_random(const AeadKey& key, ByteView aad,
                                                   ByteView plaintext) {
  XNonce nonce = ORV_TRY(random_array<24>());
  Bytes out = output_buffer(nonce.size() + plaintext.size() + kAeadTagSize);
  std::memcpy(out.data(), nonce.data(), nonce.size());
  seal_xchacha(key, nonce, aad, plaintext, std::span<uint8_t>(out).subspan(nonce.size()));
  return out;
}

Result<Bytes, Error> xchacha20poly1305_open_random(const AeadKey& key, ByteView aad, ByteView sealed) {
  if (sealed.size() < 24 + kAeadTagSize) return Err(Error::kOpenFailed);
  XNonce nonce;
  std::memcpy(nonce.data(), sealed.data(), 24);
  return xchacha20poly1305_open(key, nonce, aad, sealed.subspan(24));
}

Result<Bytes, Error> aes_gcm_seal(ByteView key, ByteView iv, ByteView aad, ByteView plaintext) {
  const EVP_CIPHER* c = gcm_cipher(key.size());
  if (c == nullptr) return Err(Error::kBadKey);
  if (iv.empty() || iv.size() > kMaxGcmIv) return Err(Error::kBadLength);
  Bytes out;
  if (!aead_seal(c, key, iv, aad, plaintext, out)) return Err(Error::kInternal);
  return out;
}

Result<Bytes, Error> aes_gcm_open(ByteView key, ByteView iv, ByteView aad, ByteView ciphertext) {
  const EVP_CIPHER* c = gcm_cipher(key.size());
  if (c == nullptr) return Err(Error::kBadKey);
  if (iv.empty() || iv.size() > kMaxGcmIv) return Err(Error::kBadLength);
  return aead_open(c, key, iv, aad, ciphertext);
}

Bytes aes256_cbc_encrypt(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> iv,
                         ByteView plaintext) {
  EVP_CIPHER_CTX* ctx = thread_ctx();
  Bytes out(plaintext.size() + 16);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex2(ctx, cbc_cipher(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1) {
    return {};
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

Result<Bytes, Error> aes256_cbc_decrypt(std::span<const uint8_t, 32> key,
                                        std::span<const uint8_t, 16> iv, ByteView ciphertext) {
  if (ciphertext.empty() || ciphertext.size() % 16 != 0 || !fits_int(ciphertext.size())) {
    return Err(Error::kOpenFailed);
  }
  EVP_CIPHER_CTX* ctx = thread_ctx();
  Bytes out(ciphertext.size());
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex2(ctx, cbc_cipher(), key.data(), iv.data(), nullptr) != 1 ||
      EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    return Err(Error::kInternal);
  }
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) != 1) {
    secure_wipe(out);
    return Err(Error::kOpenFailed);
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
}

}  // namespace orv::crypto
