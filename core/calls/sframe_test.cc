/*
 * Checks the SFrame code against published vectors, damaged frames and limit values. The vector
 * test compares each intermediate result in the order the code produces it, from labels to the
 * finished frame, so the first mismatch points at the faulty step. The damage test starts from
 * valid frames and spoils one input at a time, so each refusal has a single cause.
 */
#include "core/calls/sframe.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/hash.h"
#include "testing/testdata.h"

namespace orv::calls {
namespace {

using orv::testing::unhex;

Bytes hx(const nlohmann::json& j) { return unhex(j.get<std::string>()); }
Bytes bytes_of(ByteView v) { return Bytes(v.begin(), v.end()); }

TEST(SframeHeaderTest, EveryPublishedHeaderEncodesAndDecodes) {
  const auto vectors = orv::testing::read_json("sframe/test-vectors.json");
  // An empty list would let the loop pass without a single check.
  ASSERT_FALSE(vectors.at("header").empty());
  for (const auto& v : vectors.at("header")) {
    const SframeHeader want{v.at("kid").get<uint64_t>(), v.at("ctr").get<uint64_t>()};
    const Bytes encoded = hx(v.at("encoded"));
    SCOPED_TRACE(v.at("encoded").get<std::string>());
    EXPECT_EQ(bytes_of(encode_sframe_header(want).view()), encoded);
    const auto decoded = decode_sframe_header(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->header, want);
    EXPECT_EQ(decoded->size, encoded.size());
    // A header cut short by one byte is refused, never read past its end.
    if (encoded.size() > 1) {
      // A longer header ends in a value byte that its config byte has announced, so losing it must
      // fail. A one-byte header would leave the empty frame, which is tested after the loop.
      EXPECT_FALSE(decode_sframe_header(ByteView(encoded).first(encoded.size() - 1)).has_value());
    }
  }
  EXPECT_FALSE(decode_sframe_header({}).has_value());
}

// prk is the key schedule's first step, compared with the vectors'
// sframe_secret so a fault shows in the step where it lies.
Bytes prk(uint16_t suite, ByteView base_key) {
  // Repeats the hash choice of sframe_key_schedule, which does not expose this value; the two must
  // change together.
  if (suite == kSuiteAes128GcmSha256) return bytes_of(crypto::hkdf_sha256_extract({}, base_key));
  return bytes_of(crypto::hkdf_sha512_extract({}, base_key));
}

TEST(SframeVectorsTest, KeyScheduleAndProtectionMatchTheAesGcmSuites) {
  const auto vectors = orv::testing::read_json("sframe/test-vectors.json");
  int checked = 0;
  for (const auto& v : vectors.at("sframe")) {
    const auto suite = v.at("cipher_suite").get<uint16_t>();
    // Suites 1-3 are AES-CTR with HMAC, which calls do not use.
    if (suite != kSuiteAes128GcmSha256 && suite != kSuiteAes256GcmSha512) continue;
    SCOPED_TRACE("suite " + std::to_string(suite));
    ++checked;
    const auto kid = v.at("kid").get<uint64_t>();
    const auto ctr = v.at("ctr").get<uint64_t>();
    const Bytes base_key = hx(v.at("base_key"));
    const auto key_label = sframe_key_label(kid, suite);
    const auto salt_label = sframe_salt_label(kid, suite);
    EXPECT_EQ(Bytes(key_label.begin(), key_label.end()), hx(v.at("sframe_key_label")));
    EXPECT_EQ(Bytes(salt_label.begin(), salt_label.end()), hx(v.at("sframe_salt_label")));
    EXPECT_EQ(prk(suite, base_key), hx(v.at("sframe_secret")));

    auto key = sframe_key_schedule(suite, base_key, kid);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(bytes_of(key->key()), hx(v.at("sframe_key")));
    EXPECT_EQ(bytes_of(key->salt()), hx(v.at("sframe_salt")));
    EXPECT_EQ(key->key_id(), kid);
    EXPECT_EQ(key->suite(), suite);

    const auto nonce = sframe_nonce(*key, ctr);
    EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), hx(v.at("nonce")));
    const auto header = encode_sframe_header({kid, ctr});
    // Put together by hand, because frame_aad is local to sframe.cc. The order has to match:
    // header, then metadata.
    Bytes aad = bytes_of(header.view());
    const Bytes metadata = hx(v.at("metadata"));
    aad.insert(aad.end(), metadata.begin(), metadata.end());
    EXPECT_EQ(aad, hx(v.at("aad")));

    const Bytes pt = hx(v.at("pt"));
    const Bytes ct = hx(v.at("ct"));
    auto sealed = sframe_protect(*key, ctr, metadata, pt);
    ASSERT_TRUE(sealed.has_value());
    // An exact comparison works because AES-GCM is deterministic for a given key, nonce and input.
    EXPECT_EQ(*sealed, ct);
    // Opens the published frame, not the one just sealed, so opening is checked independently of
    // sealing.
    auto opened = sframe_unprotect(*key, ct, metadata);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, pt);
  }
  // Without this count, skipping every vector would still pass. Adding another AES-GCM vector to
  // the file means raising the number.
  EXPECT_EQ(checked, 2);
}

TEST(SframeVectorsTest, DamagedFramesOpenToNothing) {
  const auto vectors = orv::testing::read_json("sframe/test-vectors.json");
  for (const auto& v : vectors.at("sframe")) {
    const auto suite = v.at("cipher_suite").get<uint16_t>();
    if (suite != kSuiteAes128GcmSha256 && suite != kSuiteAes256GcmSha512) continue;
    const auto kid = v.at("kid").get<uint64_t>();
    auto key = sframe_key_schedule(suite, hx(v.at("base_key")), kid);
    ASSERT_TRUE(key.has_value());
    // The KID is part of both labels, so this key differs in its bytes as well as its id. The
    // refusal comes from the id comparison, before decryption.
    auto other_kid = sframe_key_schedule(suite, hx(v.at("base_key")), kid + 1);
    ASSERT_TRUE(other_kid.has_value());
    const Bytes ct = hx(v.at("ct"));
    const Bytes metadata = hx(v.at("metadata"));
    const size_t header = decode_sframe_header(ct)->size;

    struct Case {
      const char* why;
      Bytes frame;
      Bytes metadata;
      const SframeKey* key;
    };
    Bytes flipped_body = ct;
    flipped_body[header] ^= 0x01;
    Bytes flipped_tag = ct;
    flipped_tag.back() ^= 0x80;
    Bytes flipped_ctr = ct;
    // When the counter has bytes of its own, the last header byte is its lowest. The frame still
    // parses and the KID still matches, so the refusal must come from the tag: nonce and
    // associated data both change.
    flipped_ctr[header - 1] ^= 0x01;
    Bytes other_metadata = metadata;
    other_metadata[0] ^= 0x01;
    // The short frame keeps 15 bytes after the header, one below the 16-byte tag, so it fails the
    // length check without reaching AES-GCM.
    const Case cases[] = {
        {"one bit of the ciphertext", flipped_body, metadata, &*key},
        {"one bit of the tag", flipped_tag, metadata, &*key},
        {"one bit of the counter in the header", flipped_ctr, metadata, &*key},
        {"other metadata", ct, other_metadata, &*key},
        {"a key for another KID", ct, metadata, &*other_kid},
        {"shorter than header and tag",
         Bytes(ct.begin(), ct.begin() + static_cast<ptrdiff_t>(header + 15)), metadata, &*key},
        {"header cut short", Bytes(ct.begin(), ct.begin() + 1), metadata, &*key},
        {"empty", {}, metadata, &*key},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string("suite ") + std::to_string(suite) + ": " + c.why);
      EXPECT_FALSE(sframe_unprotect(*c.key, c.frame, c.metadata).has_value());
    }
  }
}

TEST(SframeKeyScheduleTest, LabelsAndSizesFollowTheSuite) {
  const auto label = sframe_key_label(1, kSuiteAes256GcmSha512);
  // The last ten bytes are eight for KID 1 and two for suite 5. Counting from the end lets the
  // same tail serve the salt label, which is one byte longer.
  const Bytes tail(label.end() - 10, label.end());
  EXPECT_EQ(tail, (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 0, 5}));
  const auto salt_label = sframe_salt_label(1, kSuiteAes256GcmSha512);
  EXPECT_EQ(Bytes(salt_label.end() - 10, salt_label.end()), tail);

  const Bytes base(32, 0x11);
  struct Case {
    uint16_t suite;
    size_t key_size;
  };
  for (const Case c : {Case{kSuiteAes128GcmSha256, 16}, Case{kSuiteAes256GcmSha512, 32}}) {
    SCOPED_TRACE(c.suite);
    auto key = sframe_key_schedule(c.suite, base, 1);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->key().size(), c.key_size);
    EXPECT_EQ(key->salt().size(), 12u);
  }
}

TEST(SframeHeaderTest, LargestValuesTakeEightBytesEach) {
  const SframeHeader h{UINT64_MAX, UINT64_MAX};
  const auto enc = encode_sframe_header(h);
  // 1 + 8 + 8 = 17. Each half of the config byte is the flag 8 plus the length minus one, 7, so
  // 0xf, which makes 0xff.
  ASSERT_EQ(enc.size, kSframeMaxHeaderSize);
  EXPECT_EQ(enc.bytes[0], 0xff);
  const auto dec = decode_sframe_header(enc.view());
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->header, h);
}

}  // namespace
}  // namespace orv::calls
