/*
 * The tests pin down the JSON reader, the writer and the mapping between JSON and C++ structs by
 * comparing whole strings. Reader cases go through parse and are flattened by render, or turned
 * into an error text with its position, so a single comparison covers the value and the place.
 * Writer cases chain calls on a Writer and check text(), and two of the tests feed that text back
 * into parse. Record cases convert the local structs Inner and Outer with to_json and from_json,
 * using the names and fields those structs declare. The tests share no mutable state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "desktop/json/json.h"
#include "desktop/json/record.h"
#include "desktop/json/utf8.h"
#include "desktop/json/writer.h"

namespace orv::desktop::json {
namespace {

// render shows a parsed value as one line, with positions, so a table can
// say exactly what the reader kept.
std::string render(const Value& v) {
  // Every value gets a "line:column=" prefix, nested ones included, because the recursion below
  // starts here again for each element.
  std::string s = std::to_string(v.pos.line) + ":" + std::to_string(v.pos.column) + "=";
  switch (v.type) {
    case Type::kNull:
      return s + "null";
    case Type::kBool:
      return s + (v.boolean ? "true" : "false");
    case Type::kNumber:
      // The # mark keeps a number apart from a string with the same text: 1 renders as #1 and "1"
      // as '1'. The text is copied as the reader stored it, so 12.50 keeps its last zero.
      return s + "#" + v.text;
    case Type::kString:
      return s + "'" + v.text + "'";
    case Type::kArray: {
      s += "[";
      for (size_t i = 0; i < v.items.size(); ++i) s += (i ? " " : "") + render(v.items[i]);
      return s + "]";
    }
    case Type::kObject: {
      s += "{";
      for (size_t i = 0; i < v.members.size(); ++i) {
        // A member shows two positions, the one of its name and then the one of its value. In
        // {"a":1} the name starts at column 2 and the number at column 6, which gives
        // a@1:2:1:6=#1.
        s += (i ? " " : "") + v.members[i].name + "@" + std::to_string(v.members[i].pos.line) + ":" +
             std::to_string(v.members[i].pos.column) + ":" + render(v.members[i].value);
      }
      return s + "}";
    }
  }
  // The switch returns for each enumerator, so this line is reached only if the type holds some
  // other value.
  return s;
}

struct ParseCase {
  const char* why;
  std::string input;
  std::string want;  // render() of the value, or "error: <to_string()>"
};

TEST(JsonReader, Table) {
  const ParseCase cases[] = {
      {"scalars keep their position", " true", "1:2=true"},
      {"numbers stay text", "[-0, 12.50, 1e400, -3E-2]", "1:1=[1:2=#-0 1:6=#12.50 1:13=#1e400 1:20=#-3E-2]"},
      {"duplicates are kept in order", R"({"a":1,"a":2})", "1:1={a@1:2:1:6=#1 a@1:8:1:12=#2}"},
      {"lines and columns across line feeds", "{\n  \"k\": [\n    null\n  ]\n}",
       "1:1={k@2:3:2:8=[3:5=null]}"},
      {"a column counts characters, not bytes", "[\"\xC3\xA9\xC3\xA9\", 1]", "1:1=[1:2='\xC3\xA9\xC3\xA9' 1:8=#1]"},
      {"escapes decode", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")",
       "1:1='\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80'"},
      {"white space of all four kinds around", " \t\r\n{}\r\n", "2:1={}"},
      {"empty array and object", "[[],{}]", "1:1=[1:2=[] 1:5={}]"},
      {"a byte-order mark is refused", "\xEF\xBB\xBF{}", "error: a byte-order mark is not allowed at line 1 column 1"},
      {"trailing text", "{} x", "error: trailing characters at line 1 column 4"},
      {"a second value", "1 2", "error: trailing characters at line 1 column 3"},
      {"form feed is not white space", "\f1", "error: expected a value at line 1 column 1"},
      {"empty input", "", "error: expected a value, found the end of input at line 1 column 1"},
      {"unclosed object", "{\"a\":1", "error: end of input inside an object at line 1 column 7"},
      {"unclosed string", "\"abc", "error: end of input inside a string at line 1 column 5"},
      {"trailing comma in an object", "{\"a\":1,}", "error: expected a member name in double quotes at line 1 column 8"},
      {"trailing comma in an array", "[1,]", "error: expected a value at line 1 column 4"},
      {"a leading zero", "01", "error: a number may not start with 0 at line 1 column 2"},
      {"a bare minus", "-", "error: expected a digit at line 1 column 2"},
      {"a dot without digits", "1.", "error: expected a digit after `.` at line 1 column 3"},
      {"an exponent without digits", "1e+", "error: expected a digit in the exponent at line 1 column 4"},
      {"a plus sign", "+1", "error: expected a value at line 1 column 1"},
      {"a raw control character in a string", "\"a\tb\"", "error: a control character inside a string at line 1 column 3"},
      {"an unknown escape", R"("\x")", "error: an unknown escape at line 1 column 2"},
      {"a lone low surrogate", R"("\udc00")", "error: a lone low surrogate at line 1 column 2"},
      {"a high surrogate alone", R"("\ud800x")", "error: a high surrogate without its low half at line 1 column 2"},
      {"short hex", R"("\u12g4")", "error: expected four hex digits after `\\u` at line 1 column 6"},
      {"invalid UTF-8: a stray continuation byte", "\"\x80\"", "error: invalid UTF-8 at line 1 column 2"},
      {"invalid UTF-8: an overlong slash", "\"\xC0\xAF\"", "error: invalid UTF-8 at line 1 column 2"},
      {"invalid UTF-8: an encoded surrogate", "\"\xED\xA0\x80\"", "error: invalid UTF-8 at line 1 column 2"},
      {"invalid UTF-8: above U+10FFFF", "\"\xF4\x90\x80\x80\"", "error: invalid UTF-8 at line 1 column 2"},
      {"invalid UTF-8: a truncated sequence", "\"\xE2\x82\"", "error: invalid UTF-8 at line 1 column 2"},
      {"non-ASCII outside a string", "\xC3\xA9", "error: expected a value at line 1 column 1"},
      {"single quotes", "{'a':1}", "error: expected a member name in double quotes at line 1 column 2"},
      {"a misspelt literal", "nul", "error: expected a value at line 1 column 1"},
      {"missing colon", "{\"a\" 1}", "error: expected `:` at line 1 column 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = parse(c.input);
    // Success and failure end up in the same string, so a case that is wrongly accepted or refused
    // shows the actual outcome in the failure message.
    const std::string got = r ? render(*r) : "error: " + r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonReader, DepthIsBounded) {
  // The outermost array counts as level 1, so 64 brackets reach the default limit exactly and are
  // still accepted.
  const std::string ok = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.has_value());
  // The depth is checked before the bracket is consumed, so the position is that of the 65th
  // bracket itself.
  EXPECT_EQ(r.error().to_string(), "nesting deeper than 64 levels at line 1 column 65");
  // A hostile input far deeper than the stack could take fails cleanly.
  const std::string hostile(1 << 20, '[');
  EXPECT_FALSE(parse(hostile).has_value());
  // This input is refused at its second brace, because an object must continue with a quoted name
  // or a closing brace.
  EXPECT_FALSE(parse(std::string(100000, '{')).has_value());
}

TEST(JsonWriter, CompactForm) {
  Writer w;
  // The test writes no commas or colons itself; the expected text fixes where the writer puts
  // them, including after the empty object that closes member c.
  w.begin_object().key("a").number(uint64_t{1}).key("b").begin_array().null().boolean(true).string("x");
  w.end_array().key("c").begin_object().end_object().key("d").number(int64_t{-5}).end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":[null,true,"x"],"c":{},"d":-5})");
  // A new writer must already have room for 128 bytes before anything is written.
  EXPECT_GE(Writer().text().capacity(), 128u);
}

TEST(JsonWriter, PrettyForm) {
  Writer w(Writer::Options{2, false});
  w.begin_object().key("a").string("x").key("o").begin_object().key("p").number(uint64_t{1});
  w.key("q").begin_array().end_array().end_object().key("n").null().end_object();
  // Each level adds two spaces, so p and q inside o are indented by four. The empty array stays on
  // one line as [].
  EXPECT_EQ(w.text(), "{\n  \"a\": \"x\",\n  \"o\": {\n    \"p\": 1,\n    \"q\": []\n  },\n  \"n\": null\n}");
}

// The input is raw bytes and may be invalid UTF-8; the expected text includes the surrounding
// quotes.
struct EscapeCase {
  const char* why;
  std::string in;
  std::string compact;
};

TEST(JsonWriter, StringEscapes) {
  // Some literals are split, as in "a\x80" "b", because a hex escape takes every hex digit after
  // it and would swallow the b. The control case passes its length, 3, since a constructor without
  // it would stop at the zero byte. For bad input, E2 82 is a valid start cut short and gives one
  // replacement, while in C0 AF neither byte can begin a sequence, so each gets its own.
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls as \\u", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"slash and DEL stay", "/\x7f", "\"/\x7f\""},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"other UTF-8 stays", "\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a stray continuation byte", "a\x80" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"a truncated sequence is one replacement", "\xE2\x82" "x", "\"\xEF\xBF\xBDx\""},
      {"an overlong form is two replacements", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"an encoded surrogate is three replacements", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"a truncated sequence at the end", "\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.compact);
    // Whatever the writer emits, the reader takes back.
    auto back = parse(w.text());
    // Only acceptance is checked, since replaced bytes cannot come back as they were. An ASSERT
    // ends the whole test, so later cases do not run after a failure here.
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
  }
  Writer pretty(Writer::Options{2, false});
  pretty.string("\xE2\x80\xA8");
  EXPECT_EQ(pretty.text(), "\"\xE2\x80\xA8\"");
}

TEST(JsonWriter, RoundTripsEveryValidString) {
  // Every code point from U+0000 to U+FFFF (surrogates skipped) and a few
  // astral ones survive writing and reading.
  std::string all;
  for (uint32_t cp = 0; cp < 0x10000; ++cp) {
    // Surrogates have no valid UTF-8 form, and the reader refuses their encoded bytes. Skipping
    // these 2048 leaves 63488 code points from the loop.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    append_utf8(all, cp);
  }
  // These are the first code point above 16 bits, one in between and the last one Unicode allows.
  for (uint32_t cp : {0x10000u, 0x1F600u, 0x10FFFFu}) append_utf8(all, cp);
  Writer w;
  w.string(all);
  auto back = parse(w.text());
  ASSERT_TRUE(back.has_value());
  // The text starts with U+0000, which does no harm here because std::string compares by length
  // and not up to a zero byte.
  EXPECT_EQ(back->text, all);
}

struct Inner {
  std::string a;
  bool b = false;
  static constexpr std::string_view kJsonName = "Inner";
  // Each entry ties a JSON name to a member pointer. The order of the entries is the order of
  // output, and kJsonName is the name that appears in "expected struct Inner".
  static constexpr auto json_fields() { return std::make_tuple(field("a", &Inner::a), field("b", &Inner::b)); }
  bool operator==(const Inner&) const = default;
};

struct Outer {
  std::string name;
  // An empty optional is written as null, and on reading both null and an absent member leave it
  // empty. The other two fields are required.
  std::optional<Inner> inner;
  uint32_t n = 0;
  static constexpr std::string_view kJsonName = "Outer";
  static constexpr auto json_fields() {
    return std::make_tuple(field("name", &Outer::name), field("inner", &Outer::inner), field("n", &Outer::n));
  }
  bool operator==(const Outer&) const = default;
};

TEST(JsonRecord, WritesInDeclarationOrderWithNulls) {
  EXPECT_EQ(to_json(Outer{"x", std::nullopt, 7}), R"({"name":"x","inner":null,"n":7})");
  EXPECT_EQ(to_json(Outer{"x", Inner{"y", true}, 0}), R"({"name":"x","inner":{"a":"y","b":true},"n":0})");
}

// The input may list members in any order, but the expected text follows the declared order,
// because it is written again from the struct.
struct RecordCase {
  const char* why;
  std::string input;
  std::string want;  // to_json of the result, or "error: ..."
};

TEST(JsonRecord, ReadTable) {
  const RecordCase cases[] = {
      {"all members", R"({"n":1,"inner":{"b":false,"a":"q"},"name":"z"})",
       R"({"name":"z","inner":{"a":"q","b":false},"n":1})"},
      {"optional absent", R"({"name":"z","n":1})", R"({"name":"z","inner":null,"n":1})"},
      {"optional null", R"({"name":"z","inner":null,"n":1})", R"({"name":"z","inner":null,"n":1})"},
      {"unknown members skipped at any depth", R"({"x":[1],"name":"z","inner":{"a":"","b":true,"deep":{}},"n":2})",
       R"({"name":"z","inner":{"a":"","b":true},"n":2})"},
      {"names are case-sensitive", R"({"Name":"z","name":"y","n":0})", R"({"name":"y","inner":null,"n":0})"},
      {"missing member", R"({"name":"z"})", "error: missing member `n` at line 1 column 1"},
      {"missing inner member", "{\"name\":\"z\",\n\"inner\":{\"a\":\"\"},\"n\":1}",
       "error: missing member `b` at line 2 column 9"},
      {"duplicate member", R"({"name":"z","n":1,"name":"y"})", "error: member `name` given twice at line 1 column 19"},
      {"wrong type", R"({"name":5,"n":1})", "error: expected a string, found the number `5` at line 1 column 9"},
      {"bool as a string", R"({"name":"","inner":{"a":"","b":"true"},"n":1})",
       "error: expected a boolean, found a string at line 1 column 32"},
      {"record of the wrong type", "[]", "error: expected struct Outer, found an array at line 1 column 1"},
      {"inner record of the wrong type", R"({"name":"","inner":"x","n":1})",
       "error: expected struct Inner, found a string at line 1 column 20"},
      {"number out of range", R"({"name":"","n":4294967296})",
       "error: expected an unsigned 32-bit integer, found the number `4294967296` at line 1 column 16"},
      {"negative number", R"({"name":"","n":-1})",
       "error: expected an unsigned 32-bit integer, found the number `-1` at line 1 column 16"},
      {"fraction", R"({"name":"","n":1.5})",
       "error: expected an unsigned 32-bit integer, found the number `1.5` at line 1 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = from_json<Outer>(as_bytes(c.input));
    // Writing the struct back shows what was kept: unknown members are gone and an absent optional
    // appears as null.
    const std::string got = r ? to_json(*r) : "error: " + r.error().to_string();
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace orv::desktop::json
