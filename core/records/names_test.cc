/*
 * Pins the text rules of the record layer's small types: hex ids, account names, usernames, font
 * ids, colours, announcement text, password parameters, derived digests and the clock conversion.
 * The table tests walk rows of inputs, name the row with SCOPED_TRACE and compare the value or the
 * error's display text, so the error wording is pinned too. Names are tested along two paths: as
 * typed, where they are trimmed first, and as decoded from record bytes, where they are taken as
 * they stand. The tests share no state and can run in any order.
 */
#include "core/records/names.h"

#include <gtest/gtest.h>

#include "core/crypto/blake3.h"
#include "testing/testdata.h"

namespace orv::records {
namespace {

using orv::testing::unhex;

// Flattens a result to one string, the shown value or the error's display text, so that a single
// want column serves both good and bad rows.
template <typename T>
std::string render(const Result<T, EngineError>& r, std::string (*show)(const T&)) {
  return r.has_value() ? show(r.value()) : r.error().display();
}

TEST(HexTest, ParseAndFormat) {
  struct Case {
    const char* why;
    std::string text;
    const char* want;
  };
  // The rows for the prefix, the letter g and the surrounding space are 32 characters long, so
  // their length is right and the character itself must be what gets refused. Hex input is not
  // trimmed.
  const Case cases[] = {
      {"upper case", "00112233445566778899AABBCCDDEEFF", "00112233445566778899aabbccddeeff"},
      {"lower case", "00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeeff"},
      {"31 characters", "00112233445566778899aabbccddeef", "invalid hex"},
      {"33 characters", "00112233445566778899aabbccddeeff0", "invalid hex"},
      {"0x prefix", "0x112233445566778899aabbccddeeff", "invalid hex"},
      {"letter g", "g0112233445566778899aabbccddeeff", "invalid hex"},
      {"surrounding space", " 0112233445566778899aabbccddeef ", "invalid hex"},
      {"empty", "", "invalid hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render<Id16>(parse_hex16(c.text), hex16_string), c.want);
  }

  Key32 ab;
  ab.fill(0xab);
  std::string s = hex32_string(ab);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.substr(0, 4), "abab");
  auto back = parse_hex32(s);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back.value(), ab);
  // Dropping the first digit leaves 63 characters, which must be refused rather than padded.
  EXPECT_FALSE(parse_hex32(s.substr(1)).has_value());
  // fmt_hex16 appends: the text already in the sink stays in front of the 32 digits.
  std::string sink = "id=";
  fmt_hex16(Id16{0x01, 0xff}, sink);
  EXPECT_EQ(sink, "id=01ff0000000000000000000000000000");
}

// The quotes mark where the kept text begins and ends, so a space left behind by the trim would
// show in a failure message.
std::string show_account(const AccountName& n) { return "'" + n.str() + "'"; }
std::string show_user(const Username& n) { return "'" + n.str() + "'"; }

TEST(NameRulesTest, TypedNames) {
  struct Case {
    const char* why;
    std::string typed;
    std::string account;
    std::string username;
  };
  const std::string k24(24, 'a');
  const std::string k25(25, 'a');
  // Length is counted after trimming and runs from 3 to 24 bytes: "  ab  " is six bytes but leaves
  // two. The literals with non-ASCII bytes are split because a hex escape swallows the hex digits
  // after it: without the break, \xa9 would run on into the b of bop.
  const Case cases[] = {
      {"trimmed; account folded, username kept", "  Alice.Smith\t", "'alice.smith'",
       "'Alice.Smith'"},
      {"too short", "ab", "invalid account name", "invalid username"},
      {"three is enough", "abc", "'abc'", "'abc'"},
      {"24 bytes", k24, "'" + k24 + "'", "'" + k24 + "'"},
      {"25 bytes", k25, "invalid account name", "invalid username"},
      {"hyphen", "bob-1", "invalid account name", "invalid username"},
      {"underscore", "bob_1", "'bob_1'", "'bob_1'"},
      {"dots and underscores anywhere", "._.", "'._.'", "'._.'"},
      {"only white space", " \n\t ", "invalid account name", "invalid username"},
      {"inner space", "bob smith", "invalid account name", "invalid username"},
      {"non-ASCII letter", "b\xc3\xa9" "bop", "invalid account name", "invalid username"},
      {"Unicode white space trimmed (U+3000, U+00A0)", "\xe3\x80\x80" "carol\xc2\xa0",
       "'carol'", "'carol'"},
      {"short after trimming", "  ab  ", "invalid account name", "invalid username"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Both rules get the same typed text and accept the same rows here; they differ in that the
    // account name is folded to lower case while the username keeps its case.
    EXPECT_EQ(render<AccountName>(normalize_account_name(c.typed), show_account), c.account);
    EXPECT_EQ(render<Username>(parse_username(c.typed), show_user), c.username);
  }
}

TEST(NameRulesTest, DecodedNamesAreCheckedAsTheyStand) {
  struct Case {
    const char* why;
    std::string text;
    bool account_ok;
    bool username_ok;
  };
  // Decoding must not repair a name. If it folded or trimmed, two different byte strings would
  // read as one name, and encoding it again would not give back the bytes that were read.
  const Case cases[] = {
      {"lower case", "alice", true, true},
      {"upper case is folded only when typed", "Alice", false, true},
      {"no trimming on decode", " alice", false, false},
      {"too short", "al", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The plain text writer does not apply the name rules, so it can put names on the wire that
    // the name types themselves refuse.
    CompactWriter w;
    w.text(c.text);
    CompactReader ra(w.data());
    auto a = AccountName::decode(ra);
    EXPECT_EQ(a.has_value(), c.account_ok);
    if (!a.has_value()) {
      EXPECT_EQ(a.error(), CompactError::kInvalidValue);
    }
    // The username gets a fresh reader because the first decode has already moved the other one
    // forward.
    CompactReader ru(w.data());
    EXPECT_EQ(Username::decode(ru).has_value(), c.username_ok);
  }
  // 03 is the length and 61 62 63 are the letters abc.
  Bytes three = unhex("03616263");
  CompactWriter w;
  AccountName::normalize("abc").value().encode(w);
  EXPECT_EQ(w.data(), three) << "a name is written as its text";
}

TEST(SmallChecksTest, FontIds) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Lengths from 1 to 32 pass, and a lone hyphen is enough. Upper case is refused rather than
  // folded, unlike in a typed account name.
  const Case cases[] = {
      {"mono-2", true}, {"Mono", false}, {"", false}, {std::string(32, 'a'), true},
      {std::string(33, 'a'), false}, {"a_b", false}, {"-", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = check_font_id(c.text);
    EXPECT_EQ(f.has_value(), c.ok);
    if (!f.has_value()) {
      EXPECT_EQ(f.error().display(), "invalid font id");
    }
  }
}

TEST(SmallChecksTest, HexColours) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A colour is # and exactly six hex digits of either case, kept in upper case. It is not
  // trimmed, so a trailing space is refused.
  const Case cases[] = {
      {"#a1b2c3", "#A1B2C3"},         {"#A1B2C3", "#A1B2C3"},
      {"a1b2c3", "invalid hex colour"}, {"#a1b2c", "invalid hex colour"},
      {"#a1b2c3 ", "invalid hex colour"}, {"#g1b2c3", "invalid hex colour"},
      {"#a1b2c3d", "invalid hex colour"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_hex_colour(c.text);
    EXPECT_EQ(r.has_value() ? r.value().str() : r.error().display(), c.want);
  }
  // A colour decoded from a record is normalised the same way.
  CompactWriter w;
  w.text("#abcdef");
  CompactReader r(w.data());
  auto decoded = HexColour::decode(r);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded.value().str(), "#ABCDEF");
}

// Both trims: the kept part, as hex, always a view into the input. Ill-formed
// bytes at an edge stop the trim, since they are no character at all.
TEST(TrimTest, WhiteSpaceAndDotsAtTheEdges) {
  struct Case {
    const char* why;
    std::string text;
    std::string white;  // hex of what trim_white_space keeps
    std::string dots;   // hex of what trim_white_space_and_dots keeps
  };
  // The dots trim takes dots and white space in any mix: " ..a. . " shrinks to a (61), while the
  // plain trim stops at the first dot and keeps 2e2e612e202e. In f0 e2 80 80 the last three bytes
  // are the space U+2000 and go; the lone lead byte f0 then stops the trim.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"only white space", " \t\n\r\x0b\x0c", "", ""},
      {"ASCII white space both ends, none inside", " a b\t", "612062", "612062"},
      {"U+3000, U+00A0, U+0085, U+2028 are white space",
       "\xe3\x80\x80\xc2\xa0x\xc2\x85\xe2\x80\xa8", "78", "78"},
      {"U+200B and U+FEFF are not", "\xe2\x80\x8bx\xef\xbb\xbf", "e2808b78efbbbf",
       "e2808b78efbbbf"},
      {"dots only go with the dots trim", " ..a. . ", "2e2e612e202e", "61"},
      {"only dots", "...", "2e2e2e", ""},
      {"a sequence cut short at the end stops the trim", "a \xe3\x80", "6120e380", "6120e380"},
      {"a sequence cut short at the start stops the trim", "\xe3\x80 a", "e3802061", "e3802061"},
      {"a lone continuation byte", " \x80 ", "80", "80"},
      {"an overlong space is not a space", "\xc0\xa0x\xc0\xa0", "c0a078c0a0", "c0a078c0a0"},
      {"an encoded surrogate is not a space", " \xed\xa0\x80 ", "eda080", "eda080"},
      {"past U+10FFFF is not a space", "\xf4\x90\x80\x80 ", "f4908080", "f4908080"},
      {"a space behind an ill-formed lead byte still goes", "\xf0\xe2\x80\x80", "f0", "f0"},
      {"a dot behind an ill-formed byte", ".\xff.", "2eff2e", "ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string_view in(c.text);
    const std::pair<std::string_view (*)(std::string_view), std::string> trims[] = {
        {&trim_white_space, c.white}, {&trim_white_space_and_dots, c.dots}};
    for (const auto& [trim, want] : trims) {
      const std::string_view got = trim(in);
      EXPECT_EQ(hex_encode(as_bytes(got)), want);
      // The pointer comparison proves that the result is a piece of the input and not a copy. An
      // empty result is let off, since it has no bytes to place.
      EXPECT_TRUE(got.empty() ||
                  (got.data() >= in.data() && got.data() + got.size() <= in.data() + in.size()));
    }
  }
}

TEST(SmallChecksTest, AnnouncementText) {
  std::string e_acute = "\xc3\xa9";
  std::string s280, s281;
  // The limit counts characters, not bytes: 280 two-byte letters are 560 bytes and still pass.
  for (int i = 0; i < 280; ++i) s280 += e_acute;
  s281 = s280 + e_acute;
  struct Case {
    const char* why;
    std::string text;
    bool ok;
  };
  // Line feed is the one control character accepted in these rows, and text made of line feeds
  // alone is refused like empty text. U+0085 and U+00A0 share the lead byte c2, so the check has
  // to look at whole characters.
  const Case cases[] = {
      {"280 two-byte letters", s280, true},
      {"281 letters", s281, false},
      {"empty", "", false},
      {"two line feeds only", "\n\n", false},
      {"tab", "a\tb", false},
      {"line feed between letters", "a\nb", true},
      {"DEL", "a\x7f", false},
      {"C1 control U+0085", "a\xc2\x85", false},
      {"U+00A0 is not a control", "a\xc2\xa0" "b", true},
      {"one letter", "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(valid_announcement_text(c.text), c.ok);
  }
}

TEST(SmallChecksTest, PasswordKdfParams) {
  struct Case {
    uint32_t m, t, p;
    bool ok;
  };
  // The memory m must be at least 8 times p and at most 1048576, t must lie in 1 to 16, and p must
  // not be 0. With p = 2 the floor is 16, so 15 fails; with p = 131072 the floor is 1048576 and
  // meets the ceiling exactly.
  const Case cases[] = {
      {8, 1, 1, true},          {15, 1, 2, false},      {16, 1, 2, true},
      {8, 17, 1, false},        {8, 16, 1, true},       {8, 0, 1, false},
      {1048577, 3, 1, false},   {1048576, 3, 1, true},  {7, 1, 1, false},
      {65536, 3, 0, false},     {65536, 3, 16777216, false},
      {1048576, 1, 131072, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.m << "/" << c.t << "/" << c.p);
    auto r = check_password_kdf_params(c.m, c.t, c.p);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r.has_value()) {
      // The extra parentheses keep the macro from splitting the braced list at its commas.
      EXPECT_EQ(r.value(), (crypto::Argon2Params{c.m, c.t, c.p}));
    } else {
      EXPECT_EQ(r.error().display(), "invalid password kdf");
    }
  }
}

TEST(DerivationTest, BearerTokenAndResetDigest) {
  // The sizes catch a terminating zero counted into a label, which would change what is derived
  // from it.
  EXPECT_EQ(kBearerTokenContext.size(), 22u);
  EXPECT_EQ(kPasswordResetRecordContext.size(), 31u);
  Key32 secret;
  secret.fill(7);
  Key32 token = derive_bearer_token(secret);
  Key32 direct;
  // The label is spelled out instead of taken from the constant, so that an edit of the constant
  // fails here: another label gives another token for the same secret.
  crypto::blake3_derive_key("orvane/v1/bearer-token", secret, direct);
  EXPECT_EQ(token, direct);
  EXPECT_NE(token, secret);

  const Bytes upload = to_bytes("upload");
  const Id16 id{1, 2, 3};
  const std::array<uint8_t, 24> nonce{9};
  const Bytes ct = to_bytes("ciphertext");
  Key32 d = password_reset_record_digest(upload, id, nonce, ct);
  // The fed bytes: lengths as u64 little-endian, in the stated order.
  Bytes material = unhex("0600000000000000");
  // The id and the nonce have fixed sizes, so they go in without a length. The whole input is 8 +
  // 6 + 16 + 24 + 8 + 10 = 72 bytes.
  append(material, upload);
  append(material, id);
  append(material, nonce);
  append(material, unhex("0a00000000000000"));
  append(material, ct);
  Key32 expect;
  crypto::blake3_derive_key("orvane/v1/password-reset-record", material, expect);
  EXPECT_EQ(d, expect);
  // Moving a byte from the upload to the ciphertext changes the digest,
  // because both carry their length.
  EXPECT_NE(d, password_reset_record_digest(to_bytes("uploa"), id, nonce, to_bytes("dciphertext")));
}

TEST(ClockTest, NowUnixMs) {
  using std::chrono::system_clock;
  using ms = std::chrono::milliseconds;
  struct Case {
    const char* why;
    system_clock::time_point t;
    uint64_t want;
  };
  // Times before 1970 give 0; turned straight into an unsigned number, -1 ms would become
  // 18446744073709551615. The microsecond row falls between two whole milliseconds, and the
  // earliest time catches arithmetic that overflows at the end of the range.
  const Case cases[] = {
      {"a day before 1970", system_clock::time_point(ms(-86'400'000)), 0},
      {"one millisecond before 1970", system_clock::time_point(ms(-1)), 0},
      {"a microsecond before 1970", system_clock::time_point(std::chrono::microseconds(-1)), 0},
      {"the earliest system time", system_clock::time_point::min(), 0},
      {"1970 itself", system_clock::time_point(ms(0)), 0},
      {"one millisecond after", system_clock::time_point(ms(1)), 1},
      {"a time of today", system_clock::time_point(ms(1'700'000'000'123)), 1'700'000'000'123u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(unix_ms_of(c.t), c.want);
  }
  TestClock fixed(1'700'000'000'123);
  EXPECT_EQ(now_unix_ms(fixed), 1'700'000'000'123u);
  // This call reads the real time, so a lower bound is all that can be checked, and the host's
  // clock must be roughly right.
  EXPECT_GT(now_unix_ms(), 1'600'000'000'000u);
}

}  // namespace
}  // namespace orv::records
