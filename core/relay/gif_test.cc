/*
 * Checks the GIF search helpers against fixed texts: the query writer, the media-id rule and the
 * strict reply reader. Replies go through a small helper that hands JSON text to the decoder as
 * bytes, and a table pairs each reply with the number of results it must give, or -1 for a
 * refusal. A last test nests arrays so deeply that a recursive reader would run out of stack.
 */
#include "core/relay/gif.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::relay {
namespace {

std::optional<std::vector<GifResult>> read(std::string_view json) {
  return decode_gif_results(as_bytes(json));
}

constexpr const char* kOne =
    R"({"id":"x","preview":"/api/gifs/media/ab","media":"/api/gifs/media/cd","width":200,"height":100})";

TEST(GifSearch, QueryEncoding) {
  EXPECT_EQ(gif_search_query("happy cat", 20), "q=happy+cat&limit=20");
  EXPECT_EQ(gif_search_query("a&b=c", 20), "q=a%26b%3Dc&limit=20");
  // The accented letter is two bytes in UTF-8, C3 and A9, and each is escaped by itself: the
  // writer works on bytes, not on characters.
  EXPECT_EQ(gif_search_query("\xC3\xA9", 20), "q=%C3%A9&limit=20");
  EXPECT_EQ(gif_search_query("", 20), "q=&limit=20");
  // The tilde turns into %7E because the form rule does not keep it, and the largest uint32_t
  // shows that the limit is written without a sign or a lost digit.
  EXPECT_EQ(gif_search_query("*-._~/+", 4294967295u), "q=*-._%7E%2F%2B&limit=4294967295");
}

TEST(GifSearch, MediaIdRule) {
  EXPECT_TRUE(check_gif_media_id("09af"));
  // 4096 and 4097 digits sit on the two sides of the length bound.
  EXPECT_TRUE(check_gif_media_id(std::string(4096, '1')));
  EXPECT_FALSE(check_gif_media_id(std::string(4097, '1')));
  EXPECT_FALSE(check_gif_media_id(""));
  EXPECT_FALSE(check_gif_media_id("09aF"));
  EXPECT_FALSE(check_gif_media_id("../x"));
}

TEST(GifSearch, ReplyTable) {
  // A std::string, because the cases join it with + and one.substr(1) cuts off its opening brace
  // to put another member in front.
  std::string one = kOne;
  struct Case {
    const char* why;
    std::string json;
    int want;  // number of results, or -1 for refused
  };
  // Cases with a NUL byte state their length, since a C string would end there: 14 bytes of JSON,
  // the NUL and 7 of "garbage" make 22.
  const Case cases[] = {
      {"empty results", R"({"results":[]})", 0},
      {"further member of any name", R"({"next":"abc","results":[],"z":{"a":[1,{"b":null}]}})", 0},
      {"white space around", " \t\r\n{\"results\":[]} \n", 0},
      {"one result", R"({"results":[)" + one + "]}", 1},
      {"array form of the root", "[[" + one + "]]", 1},
      {"array form of a result", R"({"results":[["x","p","m",1,2]]})", 1},
      {"unknown member in a result", R"({"results":[{"extra":[[[]]],)" + one.substr(1) + "]}", 1},
      {"largest width", R"({"results":[{"id":"x","preview":"p","media":"m","width":4294967295,"height":0}]})", 1},
      {"empty object", "{}", -1},
      {"results twice", R"({"results":[],"results":[]})", -1},
      {"trailing character", R"({"results":[]}x)", -1},
      {"second value", R"({"results":[]} {})", -1},
      {"empty root array", "[]", -1},
      {"root array of two", "[[],[]]", -1},
      {"results not an array", R"({"results":{}})", -1},
      {"width with a fraction", R"({"results":[{"id":"x","preview":"p","media":"m","width":200.0,"height":1}]})", -1},
      {"width negative", R"({"results":[{"id":"x","preview":"p","media":"m","width":-1,"height":1}]})", -1},
      {"width with exponent", R"({"results":[{"id":"x","preview":"p","media":"m","width":2e2,"height":1}]})", -1},
      {"width 2^32", R"({"results":[{"id":"x","preview":"p","media":"m","width":4294967296,"height":1}]})", -1},
      {"width past u64", R"({"results":[{"id":"x","preview":"p","media":"m","width":99999999999999999999999,"height":1}]})", -1},
      {"id null", R"({"results":[{"id":null,"preview":"p","media":"m","width":1,"height":1}]})", -1},
      {"id repeated", R"({"results":[{"id":"a","id":"b","preview":"p","media":"m","width":1,"height":1}]})", -1},
      {"height missing", R"({"results":[{"id":"a","preview":"p","media":"m","width":1}]})", -1},
      {"array form of four", R"({"results":[["x","p","m",1]]})", -1},
      {"array form of six", R"({"results":[["x","p","m",1,2,3]]})", -1},
      {"not JSON", "results", -1},
      {"bad UTF-8 in a string", "{\"results\":[],\"a\":\"\xFF\"}", -1},
      {"unclosed", R"({"results":[)", -1},
      {"garbage after a NUL byte", std::string("{\"results\":[]}\0garbage", 22), -1},
      {"a NUL byte alone after the value", std::string("{\"results\":[]}\0", 15), -1},
      {"a NUL byte inside a string", std::string("{\"results\":[],\"a\":\"\0\"}", 22), -1},
      {"leading byte-order mark", "\xEF\xBB\xBF[[]]", -1},
      {"byte-order mark after white space", " \xEF\xBB\xBF[[]]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = read(c.json);
    // An accepted empty list gives 0 and a refusal gives -1, so the two stay apart.
    EXPECT_EQ(r ? static_cast<int>(r->size()) : -1, c.want);
  }
  // The table only counts results; this also compares the fields, so swapped members would show.
  auto r = read(R"({"results":[)" + one + "]}");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->at(0), (GifResult{"x", "/api/gifs/media/ab", "/api/gifs/media/cd", 200, 100}));
}

TEST(GifSearch, DeepNestingNeedsNoStack) {
  // A million nested arrays inside an unknown member: checked for form and
  // skipped without recursion.
  std::string deep = R"({"results":[],"junk":)" + std::string(1000000, '[') +
                     std::string(1000000, ']') + "}";
  auto r = read(deep);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  std::string unclosed = R"({"results":[],"junk":)" + std::string(1000000, '[');
  EXPECT_FALSE(read(unclosed).has_value());
}

}  // namespace
}  // namespace orv::relay
