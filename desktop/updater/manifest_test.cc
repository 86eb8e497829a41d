/*
 * Feeds manifest texts to parse_manifest for the fixed target linux-x86_64 and compares a one-line
 * rendering of the result, or the error, with the expected text. Separate tests cover the compact
 * JSON that is kept with the manifest and the name of the running machine's target.
 */
#include "desktop/updater/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::desktop::updater {
namespace {

// render shows what a manifest offers as one line, or its error.
std::string render(std::string_view body) {
  auto m = parse_manifest(body, "linux-x86_64");
  // The "error: " prefix keeps a refusal from being mistaken for a rendered release.
  if (!m) return "error: " + m.error();
  // A dash stands for an absent or null text, so both print the same.
  std::string out = m->version_text + " notes=" + m->notes.value_or("-") + " date=" + m->pub_date.value_or("-");
  out += m->package ? " " + m->package->url + " " + m->package->signature : " no package";
  return out;
}

TEST(ManifestTest, ReadsTheReleaseForThisTarget) {
  const std::string bad = "error: the release manifest cannot be read: ";
  struct Case {
    const char* why;
    std::string body;
    std::string want;
  };
  // The bodies are chosen so that the source of a value shows in the output: "L" is the target's
  // own signature, "T" the top level's and "W" another platform's. In the trailing text case the
  // object takes 19 characters and a space follows, so the stray x stands at column 21.
  const std::vector<Case> cases = {
      {"the target's own entry wins over the top level",
       R"({"version":"0.2.0","notes":"n","pub_date":"d","url":"https://a/top","signature":"T",
           "platforms":{"windows-x86_64":{"url":"https://a/w","signature":"W"},
                        "linux-x86_64":{"url":"https://a/l","signature":"L"}}})",
       "0.2.0 notes=n date=d https://a/l L"},
      {"the top level when the target is missing",
       R"({"version":"0.2.0","url":"https://a/top","signature":"T","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "0.2.0 notes=- date=- https://a/top T"},
      {"null notes and date", R"({"version":"0.2.0","notes":null,"pub_date":null})", "0.2.0 notes=- date=- no package"},
      {"other members are left alone", R"({"version":"0.2.0","extra":[1,{"x":true}]})", "0.2.0 notes=- date=- no package"},
      {"a member given twice", R"({"version":"0.2.0","version":"9.0.0"})", bad + "`version` is given twice"},
      {"a platform given twice",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"a","signature":"b"},"linux-x86_64":{"url":"c","signature":"d"}}})",
       bad + "`linux-x86_64` is given twice"},
      {"text after the object", R"({"version":"0.2.0"} x)", bad + "trailing characters at line 1 column 21"},
      {"no version", R"({"notes":"n"})", bad + "`version` is missing"},
      {"a version that is no SemVer", R"({"version":"v0.2.0"})", bad + "`version` is not a semantic version"},
      {"a number for notes", R"({"version":"0.2.0","notes":3})", bad + "`notes` is not a string"},
      {"a url without a signature", R"({"version":"0.2.0","url":"https://a"})",
       bad + "a package needs both `url` and `signature`"},
      {"platforms not an object", R"({"version":"0.2.0","platforms":[]})", bad + "`platforms` is not an object"},
      {"not an object", R"(["0.2.0"])", bad + "it is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(c.body), c.want);
  }
}

TEST(ManifestTest, RawJsonIsTheManifestCompact) {
  auto m = parse_manifest("{ \"version\" : \"0.2.0\",\n \"n\": [1.5e3, null, \"\\u00e9\"] }", "linux-x86_64");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->raw_json, "{\"version\":\"0.2.0\",\"n\":[1.5e3,null,\"\xC3\xA9\"]}");
}

TEST(ManifestTest, TargetNamesThisMachine) {
  const std::string t = this_target();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("linux-", 0), 0u);
  // The prefix is six characters long, so a longer text means that a machine name follows it.
  EXPECT_GT(t.size(), 6u);
}

}  // namespace
}  // namespace orv::desktop::updater
