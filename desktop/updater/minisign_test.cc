/*
 * Checks the key and signature parsers and verify against key pairs and signatures made by the
 * signing helpers. The tests start from a good text, take it apart into lines and bytes, change
 * one thing and encode it again, so that a case gets past the earlier checks and fails at the one
 * it is meant for. The fixture makes two key pairs once and shares them between its tests; the
 * field reader is tested on plain strings without them.
 */
#include "desktop/updater/minisign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "desktop/updater/testing/signing.h"

namespace orv::desktop::updater {
namespace {

using testing::base64;
using testing::unbase64;

// lines cuts a .minisig or key file text into its lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a line feed runs to the end of the text, and `start` then passes the end
    // and stops the loop. A closing line feed adds no empty line.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Puts a line feed after each line, the last one included, so it undoes `lines` for a text that
// ends in one.
std::string join(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// edit_line_bytes decodes base64 line `n` of a signature text, lets `f`
// change its bytes and encodes it again.
template <typename F>
std::string edit_line_bytes(const std::string& sig_b64, size_t n, F f) {
  // Both base64 layers are undone and redone, so the result stays well formed and only the bytes
  // that `f` touched differ.
  auto ls = lines(unbase64(sig_b64));
  std::string raw = unbase64(ls[n]);
  f(raw);
  ls[n] = base64(raw);
  return base64(join(ls));
}

// Fixture that holds two key pairs and their directory for the whole suite. They are static
// pointers because the suite's setup and teardown are static; the tests read the keys and do not
// change them, so the order of tests does not matter.
class MinisignTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    a_ = new testing::KeyPair(testing::make_key(dir_->path(), "a"));
    b_ = new testing::KeyPair(testing::make_key(dir_->path(), "b"));
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete dir_;
  }

  static PublicKey key(const testing::KeyPair& k) {
    auto parsed = parse_public_key(k.setting);
    EXPECT_TRUE(parsed) << parsed.error();
    // A key that fails to parse is reported above, and a zeroed key is returned so that the error
    // result is not dereferenced.
    return parsed ? *parsed : PublicKey{};
  }

  // check parses `sig` and verifies it over `contents`.
  static Result<void, std::string> check(const PublicKey& k, const std::string& sig, const std::string& contents) {
    auto parsed = ORV_TRY(parse_signature(sig));
    // SignedFile keeps a pointer to these bytes, so they need a name and must live until verify
    // returns.
    const Bytes bytes = to_bytes(contents);
    // The hash and the contents are both supplied, so the same helper serves prehashed and legacy
    // signatures.
    SignedFile file{prehash(bytes), &bytes};
    return verify(k, parsed, file);
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline testing::KeyPair* a_ = nullptr;
  static inline testing::KeyPair* b_ = nullptr;
};

TEST_F(MinisignTest, PublicKeysFromTheToolParseAndBrokenOnesAreRefused) {
  const std::string good = a_->setting;
  ASSERT_EQ(good.size(), kPublicKeyTextLength);
  const std::string file = unbase64(good);
  auto ls = lines(file);
  ASSERT_EQ(ls.size(), 2u);
  // The tool's own line names the key id in hex, most significant byte
  // last (it prints the little-endian number).
  const PublicKey k = key(*a_);
  std::string id_hex;
  // Counts from 7 down to 0; the index is tested before it is decremented, as an unsigned value
  // cannot go below zero. With a last byte of 0x1A the text starts with "1A".
  for (size_t i = kKeyIdBytes; i-- > 0;) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    id_hex += kHex[k.key_id[i] >> 4];
    id_hex += kHex[k.key_id[i] & 15];
  }
  // It prints the number without leading zeros.
  id_hex.erase(0, std::min(id_hex.find_first_not_of('0'), id_hex.size() - 1));
  EXPECT_EQ(ls[0], "untrusted comment: minisign public key " + id_hex);

  // Changes only the second letter of the tag and encodes both layers again. The length stays 152,
  // so the text gets past the length, base64 and line checks and is refused for its tag.
  auto with_algorithm = [&](char second) {
    std::string raw = unbase64(ls[1]);
    raw[1] = second;
    return base64(ls[0] + "\n" + base64(raw) + "\n");
  };
  struct Case {
    const char* why;
    std::string text;
    std::string error;
  };
  // The broken texts keep to 152 characters wherever a later check is wanted. "untrusted:  " is 12
  // characters long and replaces the first 12 of the comment line, so the size stays the same and
  // only the prefix is wrong.
  const std::vector<Case> cases = {
      {"one character short", good.substr(1), "the update public key is not 152 characters long"},
      {"not base64", std::string(152, '*'), "the update public key is not base64"},
      {"no untrusted comment line", base64("untrusted:  " + ls[0].substr(12) + "\n" + ls[1] + "\n"),
       "the update public key is not a minisign public key"},
      {"the prehash tag, which no key carries", with_algorithm('D'), "the update public key is not an Ed25519 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_public_key(c.text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST_F(MinisignTest, SignaturesVerifyOnlyOverTheirFileKeyAndComment) {
  const std::string path = *dir_ / "package";
  const std::string contents = "the new program\n";
  testing::write_text(path, contents);
  const std::string good = testing::sign(*a_, path, "timestamp:1\tversion:0.2.0");
  // The last argument asks for a legacy signature over the file itself, as the assertion on
  // `prehashed` below confirms.
  const std::string legacy = testing::sign(*a_, path, "timestamp:1\tversion:0.2.0", true);
  const std::string by_b = testing::sign(*b_, path, "timestamp:1\tversion:0.2.0");
  ASSERT_TRUE(parse_signature(good)->prehashed);
  ASSERT_FALSE(parse_signature(legacy)->prehashed);
  EXPECT_EQ(parse_signature(good)->trusted_comment, "timestamp:1\tversion:0.2.0");

  // A key with a's id but b's key bytes: only a real check tells it apart.
  PublicKey impostor = key(*b_);
  // With the ids made equal the id comparison passes, so the refusal has to come from the Ed25519
  // check.
  impostor.key_id = key(*a_).key_id;
  std::string flipped = contents;
  // Flips the lowest bit of one byte: the space after "the" becomes "!", and the length stays the
  // same.
  flipped[3] ^= 1;
  // Only the comment line is replaced and both signatures are kept, so the file signature still
  // matches and the global one does not.
  auto changed_comment = [&] {
    auto ls = lines(unbase64(good));
    ls[2] = "trusted comment: timestamp:1\tversion:9.9.9";
    return base64(join(ls));
  }();

  struct Case {
    const char* why;
    PublicKey key;
    std::string sig;
    std::string contents;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"prehashed, as signed", key(*a_), good, contents, std::nullopt},
      {"legacy, as signed", key(*a_), legacy, contents, std::nullopt},
      {"a flipped package byte", key(*a_), good, flipped, "the update's signature does not match the package"},
      {"a flipped byte under a legacy signature", key(*a_), legacy, flipped,
       "the update's signature does not match the package"},
      {"signed by another key", key(*a_), by_b, contents, "the update was signed with another key than this build trusts"},
      {"the key id in the signature changed", key(*a_), edit_line_bytes(good, 1, [](std::string& r) { r[2] ^= 1; }),
       contents, "the update was signed with another key than this build trusts"},
      {"another key under the trusted id", impostor, good, contents, "the update's signature does not match the package"},
      {"the trusted comment changed", key(*a_), changed_comment, contents,
       "the update's trusted comment does not match its signature"},
      {"the global signature flipped", key(*a_), edit_line_bytes(good, 3, [](std::string& r) { r[0] ^= 1; }), contents,
       "the update's trusted comment does not match its signature"},
      {"an unknown algorithm", key(*a_), edit_line_bytes(good, 1, [](std::string& r) { r[1] = 'X'; }), contents,
       "the update's signature uses an unknown algorithm"},
      {"the signature is not base64", key(*a_), "%%%%", contents, "the update's signature is not base64"},
      {"three lines", key(*a_), base64("untrusted comment: x\nAAAA\ntrusted comment: y\n"), contents,
       "the update's signature is not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = check(c.key, c.sig, c.contents);
    if (!c.error) {
      EXPECT_TRUE(got) << got.error();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

TEST(TrustedFieldTest, ReadsOneTabSeparatedField) {
  struct Case {
    const char* why;
    const char* comment;
    std::optional<std::string> version;
  };
  // Fields are split at tabs only and matched from their start. "file:version:0.2.0" is thus a
  // `file` field, and "timestamp:1 version:0.2.0" is a single `timestamp` field whose value
  // contains a space.
  const std::vector<Case> cases = {
      {"the tool's form", "timestamp:1797386121\tfile:orvane\tversion:0.2.0", "0.2.0"},
      {"alone", "version:1.0.0", "1.0.0"},
      {"absent", "timestamp:1\tfile:orvane", std::nullopt},
      {"given twice, so neither counts", "version:0.2.0\tversion:0.1.0", std::nullopt},
      {"inside another field's value", "file:version:0.2.0", std::nullopt},
      {"a space is no separator", "timestamp:1 version:0.2.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(trusted_field(c.comment, "version"), c.version);
  }
}

}  // namespace
}  // namespace orv::desktop::updater
