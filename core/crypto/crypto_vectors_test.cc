// The crypto layer against the published vectors: every case is classified
// as its file says ("acceptable" cases may go either way, but must not crash).
#include <gtest/gtest.h>

#include <map>

#include "core/crypto/aead.h"
#include "core/crypto/aead_many.h"
#include "core/crypto/argon2.h"
#include "core/crypto/blake3.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/crypto/internal/aead_paths.h"
#include "core/crypto/x25519.h"
#include "testing/testdata.h"

namespace orv::crypto {
namespace {

using orv::testing::read_json;
using orv::testing::unhex;

std::string trace(const nlohmann::json& t) {
  return "tcId " + std::to_string(t["tcId"].get<int>()) + ": " + t["comment"].get<std::string>();
}

TEST(WycheproofTest, Ed25519) {
  auto doc = read_json("wycheproof/ed25519_test.json");
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    Bytes pk = unhex(group["publicKey"]["pk"].get<std::string>());
    ASSERT_EQ(pk.size(), 32u);
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(trace(t));
      Bytes msg = unhex(t["msg"].get<std::string>());
      Bytes sig = unhex(t["sig"].get<std::string>());
      bool ok = false;
      if (sig.size() == 64) {
        ok = ed25519_verify(std::span<const uint8_t, 32>(pk.data(), 32), msg,
                            std::span<const uint8_t, 64>(sig.data(), 64))
                 .has_value();
      }
      const std::string result = t["result"];
      if (result == "valid") {
        EXPECT_TRUE(ok);
      } else if (result == "invalid") {
        EXPECT_FALSE(ok);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(WycheproofTest, X25519) {
  auto doc = read_json("wycheproof/x25519_test.json");
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(trace(t));
      Bytes pub = unhex(t["public"].get<std::string>());
      auto priv = SecretArray<32>::from(unhex(t["private"].get<std::string>()));
      Bytes shared = unhex(t["shared"].get<std::string>());
      auto got = x25519(priv, std::span<const uint8_t, 32>(pub.data(), 32));
      const std::string result = t["result"];
      bool zero = std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; });
      if (zero) {
        // A low-order peer key: refused rather than giving an all-zero secret.
        EXPECT_FALSE(got.has_value());
        continue;
      }
      if (result == "invalid") {
        EXPECT_FALSE(got.has_value());
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Bytes(got->data(), got->data() + 32), shared);
    }
  }
}

// run_aead_file checks seal and open of every case of an AEAD vector file.
template <typename Seal, typename Open>
void run_aead_file(const char* file, Seal seal, Open open, size_t max_iv = SIZE_MAX) {
  auto doc = read_json(file);
  int checked = 0;
  for (const auto& group : doc["testGroups"]) {
    if (group["tagSize"].get<int>() != 128) continue;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(trace(t));
      Bytes key = unhex(t["key"].get<std::string>());
      Bytes iv = unhex(t["iv"].get<std::string>());
      Bytes aad = unhex(t["aad"].get<std::string>());
      Bytes msg = unhex(t["msg"].get<std::string>());
      Bytes ct = unhex(t["ct"].get<std::string>());
      append(ct, unhex(t["tag"].get<std::string>()));
      const std::string result = t["result"];
      if (iv.size() > max_iv) {
        EXPECT_EQ(seal(key, iv, aad, msg).error(), Error::kBadLength);
        EXPECT_EQ(open(key, iv, aad, ct).error(), Error::kBadLength);
        continue;
      }
      auto opened = open(key, iv, aad, ct);
      if (result == "valid") {
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, msg);
        auto sealed = seal(key, iv, aad, msg);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(*sealed, ct);
      } else if (result == "invalid") {
        EXPECT_FALSE(opened.has_value());
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

using MaybeBytes = Result<Bytes, Error>;

// The public functions pick a construction by length, and the vectors are
// all shorter than the switch-over, so each construction also runs alone.
TEST(WycheproofTest, XChaCha20Poly1305BothConstructions) {
  auto guard = [](ByteView key, ByteView iv) { return key.size() == 32 && iv.size() == 24; };
  auto seal_with = [&](auto fn) {
    return [=](ByteView key, ByteView iv, ByteView aad, ByteView msg) -> MaybeBytes {
      if (!guard(key, iv)) return Err(Error::kBadLength);
      XNonce n;
      std::copy(iv.begin(), iv.end(), n.begin());
      return fn(AeadKey::from(key), n, aad, msg);
    };
  };
  auto open_with = [&](auto fn) {
    return [=](ByteView key, ByteView iv, ByteView aad, ByteView ct) -> MaybeBytes {
      if (!guard(key, iv)) return Err(Error::kBadLength);
      XNonce n;
      std::copy(iv.begin(), iv.end(), n.begin());
      return fn(AeadKey::from(key), n, aad, ct);
    };
  };
  run_aead_file("wycheproof/xchacha20_poly1305_test.json", seal_with(xchacha20poly1305_seal),
                open_with(xchacha20poly1305_open));
  run_aead_file("wycheproof/xchacha20_poly1305_test.json", seal_with(xchacha20poly1305_seal_sodium),
                open_with(xchacha20poly1305_open_sodium));
  run_aead_file("wycheproof/xchacha20_poly1305_test.json", seal_with(internal::xchacha20poly1305_seal_openssl),
                open_with(internal::xchacha20poly1305_open_openssl));
  // The public open takes the short open for texts of 1 to 448 bytes; the
  // open into a caller's buffer does too, and runs the vectors here.
  const auto open_to = [](const AeadKey& key, const XNonce& n, ByteView aad, ByteView ct) -> MaybeBytes {
    Bytes out(ct.size() < kAeadTagSize ? 0 : ct.size() - kAeadTagSize);
    auto opened = xchacha20poly1305_open_to(key, n, aad, ct, out);
    if (!opened) return Err(opened.error());
    out.resize(*opened);
    return out;
  };
  run_aead_file("wycheproof/xchacha20_poly1305_test.json", seal_with(xchacha20poly1305_seal), open_with(open_to));
}

// The vectors opened many at once: every case of a key in one call, each
// three times over so the cases fall in every lane of the shared rounds.
TEST(WycheproofTest, XChaCha20Poly1305OpenedManyAtOnce) {
  auto doc = read_json("wycheproof/xchacha20_poly1305_test.json");
  struct Vector {
    std::string trace;
    XNonce nonce{};
    Bytes aad, sealed, msg;
    bool valid = false;
  };
  std::map<Bytes, std::vector<Vector>> by_key;
  for (const auto& group : doc["testGroups"]) {
    if (group["tagSize"].get<int>() != 128) continue;
    for (const auto& t : group["tests"]) {
      Bytes key = unhex(t["key"].get<std::string>());
      Bytes iv = unhex(t["iv"].get<std::string>());
      const std::string result = t["result"];
      if (key.size() != 32 || iv.size() != 24 || result == "acceptable") continue;
      Vector v;
      v.trace = trace(t);
      std::copy(iv.begin(), iv.end(), v.nonce.begin());
      v.aad = unhex(t["aad"].get<std::string>());
      v.sealed = unhex(t["ct"].get<std::string>());
      append(v.sealed, unhex(t["tag"].get<std::string>()));
      v.msg = unhex(t["msg"].get<std::string>());
      v.valid = result == "valid";
      by_key[key].push_back(std::move(v));
    }
  }
  size_t checked = 0;
  for (const auto& [key_bytes, vectors] : by_key) {
    const AeadKey key = AeadKey::from(key_bytes);
    std::vector<OpenJob> jobs;
    std::vector<Bytes> outs;
    outs.reserve(3 * vectors.size());
    for (int round = 0; round < 3; ++round) {
      for (const Vector& v : vectors) {
        outs.emplace_back(v.sealed.size() < kAeadTagSize ? 0 : v.sealed.size() - kAeadTagSize, 0xEE);
        jobs.push_back(OpenJob{&v.nonce, v.aad, v.sealed, outs.back()});
      }
    }
    std::vector<std::optional<size_t>> opened(jobs.size());
    xchacha20poly1305_open_many(key, jobs, opened);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Vector& v = vectors[i % vectors.size()];
      SCOPED_TRACE(v.trace);
      ASSERT_EQ(opened[i].has_value(), v.valid);
      if (v.valid) {
        EXPECT_EQ(*opened[i], v.msg.size());
        EXPECT_EQ(outs[i], v.msg);
      } else {
        EXPECT_EQ(outs[i], Bytes(outs[i].size(), 0xEE));
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(WycheproofTest, ChaCha20Poly1305BothConstructions) {
  auto seal_with = [](auto fn) {
    return [=](ByteView key, ByteView iv, ByteView aad, ByteView msg) -> MaybeBytes {
      if (key.size() != 32 || iv.size() != 12) return Err(Error::kBadLength);
      IetfNonce n;
      std::copy(iv.begin(), iv.end(), n.begin());
      return fn(AeadKey::from(key), n, aad, msg);
    };
  };
  auto open_with = [](auto fn) {
    return [=](ByteView key, ByteView iv, ByteView aad, ByteView ct) -> MaybeBytes {
      if (key.size() != 32 || iv.size() != 12) return Err(Error::kBadLength);
      IetfNonce n;
      std::copy(iv.begin(), iv.end(), n.begin());
      return fn(AeadKey::from(key), n, aad, ct);
    };
  };
  run_aead_file("wycheproof/chacha20_poly1305_test.json", seal_with(chacha20poly1305_seal),
                open_with(chacha20poly1305_open));
  run_aead_file("wycheproof/chacha20_poly1305_test.json", seal_with(internal::chacha20poly1305_seal_sodium),
                open_with(internal::chacha20poly1305_open_sodium));
  run_aead_file("wycheproof/chacha20_poly1305_test.json", seal_with(internal::chacha20poly1305_seal_openssl),
                open_with(internal::chacha20poly1305_open_openssl));
}

TEST(WycheproofTest, AesGcm) {
  // IVs above 128 bytes are outside the layer's documented range: they must be
  // refused, never mis-encrypted. The protocols use 12-byte IVs.
  run_aead_file("wycheproof/aes_gcm_test.json", aes_gcm_seal, aes_gcm_open, 128);
}

TEST(WycheproofTest, HkdfSha256) {
  auto doc = read_json("wycheproof/hkdf_sha256_test.json");
  for (const auto& group : doc["testGroups"]) {
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(trace(t));
      auto out = hkdf_sha256(unhex(t["salt"].get<std::string>()), unhex(t["ikm"].get<std::string>()),
                             unhex(t["info"].get<std::string>()), t["size"].get<size_t>());
      if (t["result"] == "valid") {
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(hex_encode(out->span()), t["okm"].get<std::string>());
      } else {
        EXPECT_FALSE(out.has_value());
      }
    }
  }
}

template <typename Mac>
void run_mac_file(const char* file, Mac mac) {
  auto doc = read_json(file);
  for (const auto& group : doc["testGroups"]) {
    const size_t tag_bytes = group["tagSize"].get<size_t>() / 8;
    for (const auto& t : group["tests"]) {
      SCOPED_TRACE(trace(t));
      auto full = mac(unhex(t["key"].get<std::string>()), unhex(t["msg"].get<std::string>()));
      Bytes tag = unhex(t["tag"].get<std::string>());
      bool match = tag.size() == tag_bytes &&
                   constant_time_equal(ByteView(full.data(), tag_bytes), tag);
      EXPECT_EQ(match, t["result"] == "valid");
    }
  }
}

TEST(WycheproofTest, HmacSha256AndSha512) {
  run_mac_file("wycheproof/hmac_sha256_test.json", [](ByteView k, ByteView m) { return hmac_sha256(k, m); });
  run_mac_file("wycheproof/hmac_sha512_test.json", [](ByteView k, ByteView m) { return hmac_sha512(k, m); });
}

TEST(Blake3VectorsTest, AllThreeModes) {
  auto doc = read_json("blake3/test_vectors.json");
  const std::string key_text = doc["key"];
  ASSERT_EQ(key_text.size(), 32u);
  std::array<uint8_t, 32> key;
  std::copy(key_text.begin(), key_text.end(), key.begin());
  const std::string context = doc["context_string"];
  const Blake3Deriver deriver(context);
  for (const auto& c : doc["cases"]) {
    const size_t n = c["input_len"];
    SCOPED_TRACE("input_len " + std::to_string(n));
    Bytes input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i % 251);
    for (const char* mode : {"hash", "keyed_hash", "derive_key"}) {
      SCOPED_TRACE(mode);
      Bytes expected = unhex(c[mode].get<std::string>());
      Bytes got(expected.size());
      if (std::string(mode) == "hash") blake3(input, got);
      if (std::string(mode) == "keyed_hash") blake3_keyed(key, input, got);
      if (std::string(mode) == "derive_key") blake3_derive_key(context, input, got);
      EXPECT_EQ(hex_encode(got), hex_encode(expected));
      // The deriver with its context hashed once gives the same bytes, wiped
      // or not, over inputs of one block up to many chunks.
      if (std::string(mode) == "derive_key") {
        Bytes kept(expected.size()), open(expected.size());
        deriver.derive(input, kept);
        deriver.derive_public(input, open);
        EXPECT_EQ(hex_encode(kept), hex_encode(expected));
        EXPECT_EQ(hex_encode(open), hex_encode(expected));
      }
      // The default 32-byte output is the prefix of the extended output.
      // Keyed inputs of one block or less with at most 32 bytes out take a
      // path of their own (one compression), so the keyed case is checked
      // at 32 bytes and at a shorter length too.
      if (std::string(mode) == "hash") {
        EXPECT_EQ(hex_encode(blake3(input)), hex_encode(ByteView(expected.data(), 32)));
      }
      if (std::string(mode) == "keyed_hash") {
        EXPECT_EQ(hex_encode(blake3_keyed(key, input)), hex_encode(ByteView(expected.data(), 32)));
        Bytes short_out(7);
        blake3_keyed(key, input, short_out);
        EXPECT_EQ(hex_encode(short_out), hex_encode(ByteView(expected.data(), 7)));
      }
    }
  }
}

// The one-block keyed path gives the hasher's bytes at every input length
// it takes and around it (the published vectors skip 9 to 62), for every
// output length it takes: the hasher's longer output, whose prefix the
// short output is, is what it is compared with. Stored blind indexes are
// these hashes, so any difference would lose every row indexed by one.
TEST(Blake3VectorsTest, OneBlockKeyedHashesEqualTheHashersPrefix) {
  std::array<uint8_t, 32> key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x91 + 7 * i);
  for (size_t n = 0; n <= 66; ++n) {
    SCOPED_TRACE("input_len " + std::to_string(n));
    Bytes input(n);
    for (size_t i = 0; i < n; ++i) input[i] = static_cast<uint8_t>(i * 29 + n);
    Bytes full(64);
    blake3_keyed(key, input, full);
    for (size_t out_len : {size_t{1}, size_t{16}, size_t{31}, size_t{32}}) {
      Bytes out(out_len);
      blake3_keyed(key, input, out);
      EXPECT_EQ(hex_encode(out), hex_encode(ByteView(full.data(), out_len)))
          << out_len << " bytes out";
    }
  }
}

// RFC 9106 section 5.3: Argon2id with secret and associated data.
TEST(Argon2Test, Rfc9106Vector) {
  Bytes password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Bytes out(32);
  ASSERT_TRUE(argon2id(password, salt, Argon2Params{32, 3, 4}, out, secret, ad).has_value());
  EXPECT_EQ(hex_encode(out), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2Test, RefusesBadParametersWithoutCrashing) {
  Bytes out(32);
  EXPECT_FALSE(argon2id(as_bytes("pw"), Bytes(4, 0), Argon2Params{}, out).has_value());  // short salt
  EXPECT_FALSE(argon2id(as_bytes("pw"), Bytes(16, 0), Argon2Params{8, 1, 0}, out).has_value());
  EXPECT_FALSE(argon2id(as_bytes("pw"), Bytes(16, 0), Argon2Params{8, 0, 1}, out).has_value());
}

}  // namespace
}  // namespace orv::crypto
