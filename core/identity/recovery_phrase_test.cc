// The recovery phrase against the published BIP-39 vectors, the typed-text
// normalisation, and the texts that must be refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/crypto/random.h"
#include "core/identity/internal/bip39_words.h"
#include "core/identity/recovery_phrase.h"
#include "testing/testdata.h"

namespace orv::identity {
namespace {

using orv::testing::read_json;
using orv::testing::unhex;

// Hex lets a failed comparison print readable text and matches the form the vectors use for
// entropy.
std::string entropy_hex(const RecoveryPhrase& p) { return hex_encode(p.entropy()); }

// Checks both ends of the word table, then each neighbouring pair.
TEST(Bip39WordsTest, TableIsTheSortedList) {
  const auto& words = internal::kBip39English;
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // Lookups are binary searches: the table must be strictly ascending.
  for (size_t i = 1; i < words.size(); ++i) {
    // The comparison is strict, so a word entered twice fails here as well as one out of order.
    // The assertion stops at the first bad pair and names its index.
    ASSERT_LT(words[i - 1], words[i]) << "at " << i;
  }
}

// Takes each published 16-byte entry both ways: entropy to phrase through
// recovery_phrase_from_entropy, then phrase back to entropy through parse_recovery_phrase. Since
// both results are compared with the published strings and not with each other, matching mistakes
// in the two directions cannot cancel out.
TEST(RecoveryPhraseTest, PublishedVectors) {
  auto doc = read_json("bip39/vectors.json");
  int checked = 0;
  for (const auto& v : doc["english"]) {
    const std::string entropy = v[0].get<std::string>();
    const std::string phrase = v[1].get<std::string>();
    // Each byte takes two hex digits, so an entry is kept when its entropy string is 32 characters
    // long.
    if (entropy.size() != 2 * kRecoveryEntropyLen) continue;  // other lengths are not phrases here
    SCOPED_TRACE(phrase);
    RecoveryPhrase made = recovery_phrase_from_entropy(RecoveryEntropy::from(unhex(entropy)));
    EXPECT_EQ(made.text(), phrase);
    EXPECT_EQ(entropy_hex(made), entropy);

    auto parsed = parse_recovery_phrase(phrase);
    // This must be an assertion: the lines below dereference parsed, which holds no phrase after a
    // refusal.
    ASSERT_TRUE(parsed.has_value()) << key_chain_error_name(parsed.error());
    EXPECT_EQ(parsed->text(), phrase);
    EXPECT_EQ(entropy_hex(*parsed), entropy);
    ++checked;
  }
  // Without this count the test would also pass if the vector file held no entry of the expected
  // length.
  EXPECT_EQ(checked, 8);  // the reference set has eight 128-bit entries
}

// Every typed form below must give the same canonical text and the same entropy, so the way a user
// spaces or capitalises the words cannot lead to a different account.
TEST(RecoveryPhraseTest, TypedTextNormalises) {
  const std::string canonical =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  const std::string entropy = "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f";
  struct Case {
    const char* why;
    std::string typed;
  };
  const Case cases[] = {
      {"canonical form", canonical},
      {"upper case", "LEGAL WINNER THANK YEAR WAVE SAUSAGE WORTH USEFUL LEGAL WINNER THANK YELLOW"},
      {"mixed case", "Legal wInNeR Thank year WAVE sausage Worth useful legal winner thank Yellow"},
      {"tabs, line breaks, repeated and edge white space",
       "\t legal\twinner\n\nthank year\r\nwave  sausage   worth\vuseful\flegal winner thank "
       "yellow \n"},
      {"no-break space, ideographic space, line separator, next line",
       "legal\u00a0winner\u3000thank\u2028year\u0085wave\u2003sausage worth useful legal winner "
       "thank\u202fyellow"},
      {"full Unicode lower-casing (KELVIN SIGN becomes k)",
       "legal winner than\u212a year wave sausage worth useful legal winner thank yellow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_recovery_phrase(c.typed);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->text(), canonical);
    EXPECT_EQ(entropy_hex(*parsed), entropy);
  }
}

// The rows start from texts that would otherwise parse or come close to it, so that each one shows
// a particular reason for refusal.
TEST(RecoveryPhraseTest, RefusedTexts) {
  const std::string about =
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  // Shows that the base phrase is accepted, so the rows derived from it fail because of their
  // change and not because of the base.
  ASSERT_TRUE(parse_recovery_phrase(about).has_value());
  auto doc = read_json("bip39/vectors.json");
  std::string valid24;
  std::string valid18;
  for (const auto& v : doc["english"]) {
    const size_t hex_len = v[0].get<std::string>().size();
    // 64 hex digits are 256 bits; with 8 checksum bits that makes 264, or 24 words of 11 bits. In
    // the same way 48 digits give 192 + 6 = 198 bits, or 18 words.
    if (hex_len == 64 && valid24.empty()) valid24 = v[1].get<std::string>();
    if (hex_len == 48 && valid18.empty()) valid18 = v[1].get<std::string>();
  }
  // An empty string would be refused too, so without these two checks the long-phrase rows could
  // pass while testing nothing.
  ASSERT_FALSE(valid24.empty());
  ASSERT_FALSE(valid18.empty());

  struct Case {
    const char* why;
    std::string typed;
  };
  // Cutting at the last space leaves 11 words. about.substr(8) drops the first "abandon" and its
  // space, so the 200-letter piece takes that word's place and the count stays 12.
  const std::vector<Case> cases = {
      {"empty text", ""},
      {"only white space", " \t\n\u3000 "},
      {"11 words", about.substr(0, about.rfind(' '))},
      {"13 words", about + " abandon"},
      {"a valid 24-word phrase", valid24},
      {"a valid 18-word phrase", valid18},
      {"an unknown word", "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                          "abandon abandonn about"},
      {"bad checksum: every word known, last word wrong",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon"},
      {"zero-width space is not white space",
       "abandon\u200babandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon abandon about"},
      {"a letter outside the list's alphabet", "abandön abandon abandon abandon abandon abandon "
                                               "abandon abandon abandon abandon abandon about"},
      {"ill-formed UTF-8", "abandon abandon abandon abandon abandon abandon abandon abandon abandon "
                           "abandon abandon abo\xffut"},
      {"a piece far longer than any word", std::string(200, 'a') + " " + about.substr(8)},
      {"words glued by punctuation", "abandon,abandon abandon abandon abandon abandon abandon "
                                     "abandon abandon abandon abandon about"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto parsed = parse_recovery_phrase(c.typed);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), KeyChainError::kBadPhrase);
  }
}

// Checks that phrases differ between calls, that a new phrase survives being typed back, and that
// a failing random source gives an error and not a phrase.
TEST(RecoveryPhraseTest, NewPhrases) {
  auto a = new_recovery_phrase();
  auto b = new_recovery_phrase();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two honest draws of 128 bits agree with a chance of 1 in 2^128, so equality here would mean
  // the bytes are not random.
  EXPECT_NE(entropy_hex(*a), entropy_hex(*b));
  auto back = parse_recovery_phrase(a->text());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->text(), a->text());
  EXPECT_EQ(entropy_hex(*back), entropy_hex(*a));

  // Comes after the draws that have to succeed, because new_recovery_phrase is expected to fail
  // once it exists.
  crypto::ScopedRandomFailure fail;
  auto failed = new_recovery_phrase();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), KeyChainError::kRandomFailed);
}

}  // namespace
}  // namespace orv::identity
