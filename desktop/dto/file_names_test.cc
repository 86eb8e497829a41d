// The rules that make a sender's media type and file name safe to show and
// to save: one table of cases, a property run over generated names, and the
// white-space table the rules rely on.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "desktop/dto/content.h"

namespace orv::desktop::dto {
namespace {

TEST(MediaType, Cases) {
  struct Case {
    const char* why;
    std::string in;
    std::string out;
    bool previewable;
  };
  // These two straddle the length limit, which applies to type and subtype separately: 127 bytes
  // pass on either side of the slash, 128 turn the whole value into the fallback.
  const std::string t127(127, 't');
  const std::string t128(128, 't');
  const Case cases[] = {
      {"parameters dropped, edges trimmed, letters lowered", " Image/PNG ;charset=x", "image/png", true},
      {"upper case", "IMAGE/JPEG", "image/jpeg", true},
      {"gif", "image/gif", "image/gif", true},
      {"webp inside Unicode white space", "\u00a0image/webp\u3000", "image/webp", true},
      {"not the canonical jpeg name", "image/jpg", "image/jpg", false},
      {"svg can carry script", "image/svg+xml", "image/svg+xml", false},
      {"plain text", "text/plain", "text/plain", false},
      {"empty", "", "application/octet-stream", false},
      {"no subtype", "image", "application/octet-stream", false},
      {"empty subtype", "image/", "application/octet-stream", false},
      {"empty type", "/png", "application/octet-stream", false},
      {"second slash", "image/png/x", "application/octet-stream", false},
      {"space in the type", "ima ge/png", "application/octet-stream", false},
      {"space in the subtype", "image/pn g", "application/octet-stream", false},
      {"127-byte type", t127 + "/x", t127 + "/x", false},
      {"128-byte type", t128 + "/x", "application/octet-stream", false},
      {"127-byte subtype", "x/" + t127, "x/" + t127, false},
      {"128-byte subtype", "x/" + t128, "application/octet-stream", false},
      {"type starts with punctuation", "+x/y", "application/octet-stream", false},
      {"subtype starts with punctuation", "x/.y", "application/octet-stream", false},
      {"every allowed punctuation", "a!#$&+-.^_/b!#$&+-.^_", "a!#$&+-.^_/b!#$&+-.^_", false},
      {"non-ASCII letter", "image/p\u00f1g", "application/octet-stream", false},
      {"bytes that are not UTF-8", "image/\xffpng", "application/octet-stream", false},
      {"only a parameter", ";image/png", "application/octet-stream", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = normalise_media_type(c.in);
    EXPECT_EQ(got, c.out);
    // The predicate gets the normalised value, not the raw input: " Image/PNG ;charset=x" counts
    // as previewable because it has become "image/png" by then.
    EXPECT_EQ(is_previewable_media_type(got), c.previewable);
  }
}

// Needed because std::string(n, c) repeats a single char, while é takes two bytes in UTF-8. A
// count of zero gives an empty string.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(SafeFileName, Cases) {
  struct Case {
    const char* why;
    std::string in;
    std::string out;
  };
  // 1 + 97 * 2 + 1 + 4 = 200 bytes: the 116-byte limit falls inside an é.
  const std::string accents = "a" + repeat("\u00e9", 97) + "x.pdf";
  // The cut ends in spaces, which the second trim removes.
  const std::string spaced = std::string(110, 'x') + std::string(10, ' ') + std::string(76, 'y') + ".pdf";
  // 180 + 1 + 19 = 200 bytes. The tail with its dot is 20 bytes, too long to be kept as an
  // extension, so the expected name is simply the first 120 bytes.
  const std::string long_tail = std::string(180, 'b') + "." + std::string(19, 'c');
  const std::string exact = std::string(116, 'd') + ".txt";
  // Already 120 bytes long, so the added underscore would make 121. One e has to go: 5 bytes of
  // "_con." plus 115 make 120 again.
  const std::string reserved_full = "con." + std::string(116, 'e');
  // In the accents row, 57 é end at byte 115 and a 58th would end at 117, past the 116 left beside
  // ".pdf". The last row shows why the reserved check must hold after the cut: 116 bytes of "con"
  // and spaces trim down to "con". Literals such as "\x7f" "c" are split because a hex escape
  // would otherwise take the following c as another digit.
  const Case cases[] = {
      {"reserved with an extension", "con.txt", "_con.txt"},
      {"reserved in mixed case", "Com1", "_Com1"},
      {"trailing white space of the stem ignored", "nul .txt", "_nul .txt"},
      {"two digits are not a port", "com10", "com10"},
      {"a longer stem", "console.txt", "console.txt"},
      {"CONIN without its dollar", "CONIN", "CONIN"},
      {"superscript port number", "LPT\u00b3.log", "_LPT\u00b3.log"},
      {"superscript one", "com\u00b9", "_com\u00b9"},
      {"dotless i upper-cases to I", "con\u0131n$", "_con\u0131n$"},
      {"CONOUT$ before two extensions", "conout$.tar.gz", "_conout$.tar.gz"},
      {"aux", "aux", "_aux"},
      {"port zero", "lpt0.x", "_lpt0.x"},
      {"characters file systems refuse", "a<b>:c?.txt", "a_b__c_.txt"},
      {"path separator", "dir/file.txt", "dir_file.txt"},
      {"every replaced character", "\"*/:<>?\\|", "_________"},
      {"edges of spaces and dots", "  ..report.pdf.. ", "report.pdf"},
      {"right-to-left override dropped", "\u202egpj.exe", "gpj.exe"},
      {"isolates and marks dropped", "a\u2066b\u2069c\u200e\u200f\u061c.txt", "abc.txt"},
      {"C1 control and DEL dropped", "a\u0085b\x7f" "c", "abc"},
      {"a leading dot is an edge", ".bashrc", "bashrc"},
      {"empty", "", "attachment"},
      {"three dots", "...", "attachment"},
      {"three spaces", "   ", "attachment"},
      {"only controls", "\x01\x02\x1f\t", "attachment"},
      {"bytes that are not UTF-8", "a\xff" "b.txt", "a\ufffd" "b.txt"},
      {"200 bytes before .pdf, cut inside a character", accents, "a" + repeat("\u00e9", 57) + ".pdf"},
      {"200 bytes, the cut trimmed again", spaced, std::string(110, 'x') + ".pdf"},
      {"a 20-byte tail is no extension", long_tail, std::string(120, 'b')},
      {"exactly 120 bytes", exact, exact},
      {"the prefix counts towards the cap", reserved_full, "_con." + std::string(115, 'e')},
      {"a cut that leaves a reserved name", "con" + std::string(113, ' ') + "x.txt", "_con.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(safe_file_name(c.in), c.out);
  }
}

// The Unicode Character Database's White_Space code points (PropList.txt).
const std::vector<UChar32> kUcdWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

TEST(SafeFileName, IcuWhiteSpaceIsTheDatabasesTwentyFive) {
  std::vector<UChar32> icu;
  // Walks the whole code point range in ascending order, so the comparison below finds missing and
  // extra entries alike, and the table must stay sorted.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_isUWhiteSpace(c)) icu.push_back(c);
  }
  EXPECT_EQ(kUcdWhiteSpace.size(), 25u);
  EXPECT_EQ(icu, kUcdWhiteSpace);
}

// ---- the property run ---------------------------------------------------

// decode splits well-formed UTF-8 into code points; false when it is not.
bool decode(const std::string& s, std::vector<uint32_t>& out) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t len;
    uint32_t c;
    if (b < 0x80) {
      len = 1, c = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Each lead byte gives the sequence length and the top bits of the value. For é, C3 A9, the
      // lead leaves 3 and the next byte adds 0x29: (3 << 6) | 0x29 = 0xE9.
      len = 2, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07;
    } else {
      // Reached by 0x80 to 0xC1 and 0xF5 to 0xFF: stray continuation bytes, leads that could only
      // encode overlong forms, and leads beyond the Unicode range.
      return false;
    }
    // Must come before the continuation bytes are read. A name ending in "\xe2\x82" announces
    // three bytes and has two, so it fails here.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cb = static_cast<uint8_t>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    // Smallest value each length may encode, indexed by len; slot 0 is unused. E0 80 80 yields 0,
    // below 0x800, and is refused as overlong. The test below also refuses surrogates and values
    // past U+10FFFF.
    const uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    out.push_back(c);
    i += len;
  }
  return true;
}

// Reads the table rather than asking ICU, so the property run judges edges by a list written out
// in this file.
bool is_ucd_white(uint32_t c) {
  for (UChar32 w : kUcdWhiteSpace) {
    if (static_cast<uint32_t>(w) == c) return true;
  }
  return false;
}

// Dropping and white space overlap without being the same: U+0085 is in both sets, while U+2028 is
// white space only and so may remain inside a name, though not at its edges.
bool is_dropped(uint32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x200E || c == 0x200F || c == 0x061C;
}

bool is_replaced(uint32_t c) { return std::u32string_view(U"\"*/:<>?\\|").find(char32_t(c)) != std::u32string_view::npos; }

// independently_reserved upper-cases only what the generator can produce
// that turns into ASCII (ASCII letters, dotless i, long s); any other
// non-ASCII character keeps a stem from being a device name.
bool independently_reserved(const std::vector<uint32_t>& cps) {
  // The stem ends at the first dot, not the last, so "conout$.tar.gz" is judged as "conout$".
  // Trailing white space goes next, which makes "nul .txt" count as NUL.
  std::vector<uint32_t> stem;
  for (uint32_t c : cps) {
    if (c == '.') break;
    stem.push_back(c);
  }
  while (!stem.empty() && is_ucd_white(stem.back())) stem.pop_back();
  std::u32string up;
  for (uint32_t c : stem) {
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c == 0x0131) c = 'I';
    if (c == 0x017F) c = 'S';
    up.push_back(char32_t(c));
  }
  for (std::u32string_view r : {U"CON", U"PRN", U"AUX", U"NUL", U"CONIN$", U"CONOUT$"}) {
    if (up == r) return true;
  }
  // The exact length of four keeps "com10" out. Superscript one, two and three count as port
  // digits alongside 0 to 9.
  if (up.size() == 4 && (up.substr(0, 3) == U"COM" || up.substr(0, 3) == U"LPT")) {
    const char32_t d = up[3];
    return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

TEST(SafeFileName, GeneratedNamesComeOutSafe) {
  const std::vector<std::string> pieces = {
      "a", "Z", "x", "7", "_", "-", ".", "..", " ", "\t", "\n", "\x01", "\x1f", "\x7f", "\u0085", "\u009f",
      "\u00a0", "\u3000", "\u2028", "\u200a", "\u202e", "\u202a", "\u2066", "\u2069", "\u200e", "\u200f",
      "\u061c", "\"", "*", "/", ":", "<", ">", "?", "\\", "|", "con", "NUL", "aux", "Prn", "com", "LPT",
      "1", "\u00b3", "\u00b9", "\u00b2", "conin$", "CONOUT$", "con\u0131n$", "\u017f", "\u00e9", "\u65e5\u672c",
      "\U0001F600", "\xff", "\xe2\x82", ".txt", ".pdf", ".tar.gz", ".averyverylongextension",
  };
  // A fixed seed makes a failing run repeatable with the same standard library.
  std::mt19937 rng(0x5afe);
  std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1);
  // Lengths reach well past the cap, so both untouched and shortened names occur. A target of 0
  // gives the empty name.
  std::uniform_int_distribution<size_t> target(0, 400);
  for (int n = 0; n < 10000; ++n) {
    const size_t want = target(rng);
    std::string name;
    while (true) {
      const std::string& p = pieces[pick(rng)];
      // Stops at the first piece that does not fit, so the name never exceeds its target and
      // pieces are never split.
      if (name.size() + p.size() > want) break;
      name += p;
    }
    SCOPED_TRACE(testing::PrintToString(name));
    const std::string out = safe_file_name(name);
    // Together with the decoding check, this guarantees at least one code point, which front() and
    // back() below rely on.
    ASSERT_FALSE(out.empty());
    ASSERT_LE(out.size(), kMaxFileNameBytes);
    std::vector<uint32_t> cps;
    ASSERT_TRUE(decode(out, cps)) << "not well-formed UTF-8";
    for (uint32_t c : cps) {
      ASSERT_FALSE(is_dropped(c)) << c;
      ASSERT_FALSE(is_replaced(c)) << c;
    }
    ASSERT_FALSE(is_ucd_white(cps.front()) || cps.front() == '.') << "leading edge";
    ASSERT_FALSE(is_ucd_white(cps.back()) || cps.back() == '.') << "trailing edge";
    ASSERT_FALSE(independently_reserved(cps)) << out;
    // A second pass must change nothing: "_con.txt" may not gain another underscore, and a cut may
    // not leave an edge that would be trimmed next time.
    ASSERT_EQ(safe_file_name(out), out) << "not settled";
  }
}

}  // namespace
}  // namespace orv::desktop::dto
