// BLAKE2s and HMAC-BLAKE2s. The handshake vectors cover HKDF end to end; these
// pin the two building blocks so a fault shows where it is. The HMAC values
// were computed with Python's hmac module over hashlib.blake2s, an
// independent implementation.
#include <gtest/gtest.h>

#include <string>

#include "core/noise/internal/blake2s.h"
#include "testing/testdata.h"

namespace orv::noise::internal {
namespace {

using orv::testing::unhex;

Bytes range_bytes(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(Blake2sTest, KnownAnswer) {
  // RFC 7693, appendix B.
  Digest d = blake2s({as_bytes("abc")});
  EXPECT_EQ(hex_encode(d), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts are hashed as their concatenation.
  EXPECT_EQ(blake2s({as_bytes("a"), ByteView(), as_bytes("bc")}), d);
}

TEST(Blake2sTest, Hmac) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    const char* why;
    Bytes key;
    std::string msg;
    const char* mac;
  };
  const Case cases[] = {
      {"32-byte key, as the handshake uses", range_bytes(32), fox,
       "f4660dee21c6a48e2a3d695ceedc26693e37b64b5ac5227476578517ee87fe6d"},
      {"key longer than a block is hashed first", range_bytes(100), fox,
       "62bc55ee982e83e9f80ff756c037bac835c4201c91817685b52396da1482a6e4"},
      {"empty key and message", Bytes(), "",
       "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    SecretArray<kHashLen> mac = hmac_blake2s(c.key, {as_bytes(c.msg)});
    EXPECT_EQ(hex_encode(mac), c.mac);
  }
}

}  // namespace
}  // namespace orv::noise::internal
