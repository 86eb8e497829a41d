/*
 * Checks version ordering along one ascending list and checks refusal on a list of malformed
 * texts. Both tests are table-driven, and SCOPED_TRACE names the entry that failed.
 */
#include "desktop/updater/semver.h"

#include <gtest/gtest.h>

#include <vector>

namespace orv::desktop::updater {
namespace {

Version v(const char* text) {
  auto parsed = parse_version(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Version{});
}

TEST(SemverTest, PrecedenceFollowsTheStandard) {
  // Each is below the next.
  const std::vector<const char*> ascending = {
      "0.1.0", "0.1.1", "0.2.0-alpha", "0.2.0-alpha.1", "0.2.0-alpha.beta", "0.2.0-rc.1",
      "0.2.0-rc.2", "0.2.0-rc.11", "0.2.0", "0.10.0", "1.0.0", "18446744073709551615.0.0",
  };
  // Only neighbours are compared, so a new entry must go at its sorted place. Both directions are
  // checked, which also catches two neighbours comparing as equal.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(std::string(ascending[i]) + " < " + ascending[i + 1]);
    EXPECT_TRUE(is_newer(v(ascending[i + 1]), v(ascending[i])));
    EXPECT_FALSE(is_newer(v(ascending[i]), v(ascending[i + 1])));
  }
  EXPECT_FALSE(is_newer(v("0.1.0"), v("0.1.0")));
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare_precedence(v("0.2.0+build.5"), v("0.2.0")), std::strong_ordering::equal);
  EXPECT_FALSE(is_newer(v("0.1.0+later"), v("0.1.0")));
}

TEST(SemverTest, MalformedVersionsAreRefused) {
  // 18446744073709551616 is one more than UINT64_MAX, the largest number the ascending list
  // accepts.
  const std::vector<const char*> bad = {
      "",          "0.1",       "0.1.0.0",      "v0.1.0",     "01.1.0",   "0.01.0",  "0.1.00",
      "0.1.0-",    "0.1.0-rc..1", "0.1.0-rc.01", "0.1.0+",    "0.1.0+a..b", "0.1.0-r_c", " 0.1.0",
      "0.1.0 ",    "-1.0.0",    "18446744073709551616.0.0", "0.1.a",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
  // Leading zeros are allowed in build metadata, not in numeric
  // pre-release identifiers.
  EXPECT_TRUE(parse_version("0.1.0+001"));
  // "0a" contains a letter, so it is not numeric and the leading-zero rule does not apply.
  EXPECT_TRUE(parse_version("0.1.0-0a"));
}

}  // namespace
}  // namespace orv::desktop::updater
