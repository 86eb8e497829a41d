/*
 * Checks the encoder and both allocating decoders against known texts, then against texts that
 * must be refused. Strictness matters as much as the round trip: if two texts gave the same bytes,
 * a key or message would no longer have a single text form.
 */
#include "core/messaging/olm/base64.h"

#include <gtest/gtest.h>

namespace orv::olm {
namespace {

TEST(Base64Test, KnownTextsRoundTrip) {
  struct Case {
    const char* bytes;
    const char* text;
  };
  // RFC 4648 section 10, without the padding.
  const Case cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base64_encode(as_bytes(c.bytes)), c.text);
    auto back = base64_decode(c.text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, to_bytes(c.bytes));
  }
  // Every byte value and both special characters.
  Bytes all(256);
  // 256 is 85 * 3 + 1, so this input also ends in a one-byte tail.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string text = base64_encode(all);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
  EXPECT_EQ(base64_decode(text), all);
  auto secret = base64_decode_secret(text);
  ASSERT_TRUE(secret.has_value());
  EXPECT_TRUE(constant_time_equal(secret->span(), all));
}

TEST(Base64Test, RefusesWhatNoEncoderWrites) {
  // "Zg==" and "Zm 9" have a valid length and fail on a character; "Z" and "Zm9vY" fail on length
  // alone; "Zh" and "Zm9" use only valid characters and fail on their spare bits.
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"Zg==", "padding is not part of the form"},
      {"Z", "one character cannot hold a byte"},
      {"Zm9vY", "length 1 modulo 4"},
      {"Zh", "nonzero bits after the last byte"},
      {"Zm9", "nonzero bits after the last two bytes"},
      {"Zm 9", "white space"},
      {"Zm-v", "url-safe alphabet"},
      {"Zm\x80v", "high byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(base64_decode(c.text).has_value());
    EXPECT_FALSE(base64_decode_secret(c.text).has_value());
  }
}

}  // namespace
}  // namespace orv::olm
