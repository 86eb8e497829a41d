#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "desktop/json/json.h"
#include "desktop/url/url.h"

namespace orv::desktop::url {
namespace {

// The committed cases hold node's reading of each input (its URL.href, or
// null when node refuses the input or reads another scheme). The reader
// must agree wherever it accepts: it may refuse what node reads, never read
// anything differently.
TEST(UrlReader, AgreesWithNode) {
  std::ifstream f(ORV_URL_CASES, std::ios::binary);
  ASSERT_TRUE(f.good()) << ORV_URL_CASES;
  std::stringstream ss;
  ss << f.rdbuf();
  auto parsed = json::parse(ss.str());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().to_string();
  ASSERT_GE(parsed->items.size(), 300u);
  size_t accepted = 0, refused_by_both = 0;
  for (const json::Value& c : parsed->items) {
    const json::Member* input = c.find("input");
    const json::Member* href = c.find("href");
    ASSERT_TRUE(input != nullptr && href != nullptr);
    SCOPED_TRACE("input: " + input->value.text);
    auto got = parse(input->value.text);
    if (href->value.is_null()) {
      EXPECT_FALSE(got.has_value()) << "read as " << got->href();
      refused_by_both += got ? 0 : 1;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << "refused; node reads " << href->value.text;
    EXPECT_EQ(got->href(), href->value.text);
    ++accepted;
  }
  EXPECT_GT(accepted, 300u);
  EXPECT_GT(refused_by_both, 100u);
}

TEST(UrlReader, Parts) {
  auto u = parse(" HTTP://User:P%41ss@[0:0::1]:8080/a/../b?q#f ");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->username, "User");
  EXPECT_EQ(u->password, "P%41ss");
  EXPECT_EQ(u->host_kind, HostKind::kIpv6);
  EXPECT_EQ(u->ipv6, (std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(u->port, 8080);
  EXPECT_EQ(u->path, std::vector<std::string>{"b"});
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");

  auto v = parse("http://0x7f.1");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->host_kind, HostKind::kIpv4);
  EXPECT_EQ(v->ipv4, 0x7f000001u);
  EXPECT_EQ(v->href(), "http://127.0.0.1/");

  // Input that is not UTF-8 never reads.
  EXPECT_FALSE(parse("http://a\xff/").has_value());
  EXPECT_FALSE(parse("http://example.com/\xc3").has_value());
}

}  // namespace
}  // namespace orv::desktop::url
