/*
 * Compares curve25519_public_key with crypto::x25519_public_key on chosen edge scalars and on
 * random ones, then checks it against a published key pair. Both sides go through hex, so a
 * mismatch prints as readable strings.
 */
#include "core/messaging/olm/internal/curve_base.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/random.h"

namespace orv::olm::internal {
namespace {

// The first and last bytes are written after the fill, so they override it at the two ends that
// clamping changes.
crypto::X25519SecretKey secret_of(uint8_t fill, uint8_t first, uint8_t last) {
  crypto::X25519SecretKey s;
  for (size_t i = 0; i < 32; ++i) s.data()[i] = fill;
  s.data()[0] = first;
  s.data()[31] = last;
  return s;
}

std::string hex(std::span<const uint8_t> b) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The comb and the ladder must agree on every scalar, including those whose
// clamped form sits at the edges of the range.
TEST(CurveBaseTest, MatchesTheLadderOnEdgeScalars) {
  // Clamping clears the low three bits of byte 0 and the top bit of byte 31, then sets bit 6 of
  // byte 31. The third case thus turns 0x07 into 0x00 and 0x80 into 0x40, the same scalar as all
  // zero; yet it takes the comb, while the all-zero secret falls back to the ladder.
  const struct {
    const char* why;
    uint8_t fill, first, last;
  } kCases[] = {
      {"all zero: clamps to 2^254", 0x00, 0x00, 0x00},
      {"all ones: clamps to the largest scalar", 0xff, 0xff, 0xff},
      {"only the bits clamping clears", 0x00, 0x07, 0x80},
      {"low byte only", 0x00, 0x08, 0x00},
      {"alternating bits", 0xaa, 0x55, 0xaa},
      {"alternating bits, other phase", 0x55, 0xaa, 0x55},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto s = secret_of(c.fill, c.first, c.last);
    EXPECT_EQ(hex(curve25519_public_key(s)), hex(crypto::x25519_public_key(s)));
  }
}

TEST(CurveBaseTest, MatchesTheLadderOnRandomScalars) {
  for (int i = 0; i < 2000; ++i) {
    auto s = crypto::random_secret<32>();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(hex(curve25519_public_key(*s)), hex(crypto::x25519_public_key(*s))) << "round " << i;
  }
}

// RFC 7748's Alice: a published answer, independent of either code path.
TEST(CurveBaseTest, Rfc7748Alice) {
  // This secret is not clamped: 0x77 becomes 0x70 and the last 0x2a becomes 0x6a, so the answer
  // depends on clamping too.
  const uint8_t kSecret[32] = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
                               0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
                               0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  crypto::X25519SecretKey s;
  for (size_t i = 0; i < 32; ++i) s.data()[i] = kSecret[i];
  EXPECT_EQ(hex(curve25519_public_key(s)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

}  // namespace
}  // namespace orv::olm::internal
