// Profile cards: the display-name limits, the own card, and the checks on a
// fetched card.
#include <gtest/gtest.h>

#include <string>

#include "core/identity/profile_card.h"
#include "core/records/signing.h"
#include "testing/testdata.h"

namespace orv::identity {
namespace {

using records::HexColour;
using records::Username;

// Builds keys from a seed of 32 equal bytes. The same fill gives the same keys on each run, so
// keys_for(1) and keys_for(2) are two stable, different identities.
IdentityKeys keys_for(uint8_t fill) {
  IdentitySeed seed;
  std::fill(seed.data(), seed.data() + 32, fill);
  return *derive_identity_keys(seed);
}

// Repeats a whole string, which multi-byte characters need; the std::string fill constructor
// repeats only a single char.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ProfileCardTest, DisplayNameLimits) {
  struct Case {
    const char* why;
    std::string name;
    bool ok;
  };
  // The cases sit on both sides of each limit, 0 and 1, 64 and 65, and use multi-byte text so that
  // a check counting bytes would fail.
  const std::vector<Case> cases = {
      {"one character", "a", true},
      {"64 characters", std::string(64, 'a'), true},
      {"64 three-byte characters (192 bytes)", repeat("\u00e9\u20ac", 32), true},
      {"64 four-byte characters", repeat("\U0001F600", 64), true},
      {"surrounding spaces count and are kept", " " + std::string(62, 'a') + " ", true},
      {"65 characters", std::string(65, 'a'), false},
      {"65 multi-byte characters", repeat("\u20ac", 65), false},
      {"empty", "", false},
      {"ill-formed UTF-8", "ab\xff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = checked_display_name(c.name);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), EngineError::invalid_input("display name"));
    }
  }
}

TEST(ProfileCardTest, OwnCard) {
  const IdentityKeys keys = keys_for(1);
  AccountState state;
  state.display_name = "Alice";
  // Runs before the username is set: the builder reports the missing name as nullopt, and signing
  // turns that into Internal.
  EXPECT_FALSE(build_profile_card(state, keys.identity_key(), keys.x25519_public_key()).has_value());
  EXPECT_EQ(sign_own_profile(state, keys).error(), EngineError::internal());

  state.username = *Username::parse("alice");
  state.avatar = Key32{7};
  state.theme = std::vector<HexColour>{*HexColour::parse("#ffffff")};
  auto signed_card = sign_own_profile(state, keys);
  ASSERT_TRUE(signed_card.has_value());
  EXPECT_EQ(signed_card->body.identity_key, keys.identity_key());
  // The key is optional in the card type, so its presence is asserted before it is read.
  ASSERT_TRUE(signed_card->body.x25519_key.has_value());
  EXPECT_EQ(*signed_card->body.x25519_key, keys.x25519_public_key());
  EXPECT_EQ(signed_card->body.display_name, "Alice");
  EXPECT_EQ(signed_card->body.avatar_hash, state.avatar);

  // Feeds the card just signed back through the reading side, under the same identity key.
  auto verdict = verified_profile(keys.identity_key(), *signed_card);
  ASSERT_TRUE(verdict.has_value());
  ASSERT_TRUE(std::holds_alternative<VerifiedProfile>(*verdict));
  const auto& v = std::get<VerifiedProfile>(*verdict);
  EXPECT_EQ(v.username.str(), "alice");
  EXPECT_EQ(v.display_name, "Alice");
  EXPECT_EQ(v.theme, state.theme);
}

// Each bad card departs from the good one in a single respect, so a wrong verdict points at one
// check.
TEST(ProfileCardTest, FetchedCardChecks) {
  const IdentityKeys asked = keys_for(1);
  const IdentityKeys other = keys_for(2);
  AccountState state;
  state.username = *Username::parse("alice");
  state.display_name = "Alice";
  const SignedProfileCard good = *sign_own_profile(state, asked);

  // Card signed by another key, naming the asked identity.
  ProfileCard body = good.body;
  // The body is untouched and still names the asked identity; only the signer is wrong.
  const SignedProfileCard by_other = records::sign_profile(body, other.signing());
  // Card signed by the asked key but naming another identity.
  ProfileCard other_id = good.body;
  other_id.identity_key = other.identity_key();
  // Here the signer is right and the signature covers the altered body, so only the named identity
  // is wrong.
  const SignedProfileCard names_other = records::sign_profile(other_id, asked.signing());
  SignedProfileCard tampered = good;
  // The copy keeps the signature made over "Alice", which no longer matches the body.
  tampered.body.display_name = "Mallory";

  // Signing does not enforce the limits, so cards over them can be made with sign_own_profile and
  // carry valid signatures.
  AccountState long_name = state;
  long_name.display_name = std::string(65, 'a');
  AccountState many_colours = state;
  many_colours.theme = std::vector<HexColour>(9, *HexColour::parse("#000000"));
  AccountState eight_colours = state;
  // Eight is the largest theme allowed, so this card must still verify while nine colours are
  // rejected.
  eight_colours.theme = std::vector<HexColour>(8, *HexColour::parse("#000000"));

  struct Case {
    const char* why;
    SignedProfileCard card;
    const char* want;  // "verified", "rejected" or "untrusted"
  };
  const std::vector<Case> cases = {
      {"a good card", good, "verified"},
      {"signed by another key", by_other, "untrusted"},
      {"names another identity key", names_other, "untrusted"},
      {"altered after signing", tampered, "untrusted"},
      {"a 65-character display name", *sign_own_profile(long_name, asked), "rejected"},
      {"nine theme colours", *sign_own_profile(many_colours, asked), "rejected"},
      {"eight theme colours", *sign_own_profile(eight_colours, asked), "verified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto verdict = verified_profile(asked.identity_key(), c.card);
    std::string got;
    // Folds the error and the two verdicts into one word per case. Only "untrusted" is an error;
    // "rejected" arrives as a value.
    if (!verdict) {
      EXPECT_EQ(verdict.error(), EngineError::relay_untrusted());
      got = "untrusted";
    } else {
      got = std::holds_alternative<VerifiedProfile>(*verdict) ? "verified" : "rejected";
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orv::identity
