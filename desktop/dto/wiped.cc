/*
 * Splits secret text into words and writes text as JSON strings, with the results held in wiping
 * containers. Both jobs walk UTF-8 by hand and tolerate malformed bytes: the splitter keeps them
 * inside a word, the JSON writer replaces them.
 */
#include "desktop/dto/wiped.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/bytes.h"
#include "desktop/json/utf8.h"

namespace orv::desktop::dto {

namespace {

// for_each_word calls f(start, length) for each run of non-white-space
// bytes. A byte that does not start a well-formed sequence is not white
// space.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  int32_t word_start = -1;
  while (i < n) {
    // U8_NEXT moves i past the character, so its start is kept here: a word ends where the white
    // space begins. For "ab  cd" the calls are f(0, 2) and f(4, 2).
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // ICU sets c negative for an ill-formed sequence, which must not reach the property lookup.
    const bool white = c >= 0 && u_isUWhiteSpace(c);
    if (white) {
      if (word_start >= 0) f(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start));
      word_start = -1;
    } else if (word_start < 0) {
      word_start = at;
    }
  }
  // Text that ends without white space still has its last word open.
  if (word_start >= 0) f(static_cast<size_t>(word_start), static_cast<size_t>(n - word_start));
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

WipedWords split_white_space(std::string_view text) {
  size_t count = 0;
  // Counting first is required: WipedWords refuses words beyond its reserved capacity instead of
  // growing, so both passes must find the same words.
  for_each_word(text, [&](size_t, size_t) { ++count; });
  WipedWords words(count);
  for_each_word(text, [&](size_t start, size_t len) { words.add(text.substr(start, len)); });
  return words;
}

void append_json_string(WipedText& out, std::string_view text) {
  out.push_back('"');
  const ByteView in = as_bytes(text);
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = in[i];
    if (b < 0x80) {
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        default:
          if (b < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const ByteView rest = in.subspan(i);
    const size_t n = json::utf8_sequence_length(rest);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Skips the malformed prefix, so one U+FFFD stands for that whole prefix and decoding
      // resumes after it.
      i += json::utf8_maximal_prefix(rest);
      continue;
    }
    // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
    if (n == 3 && rest[0] == 0xE2 && rest[1] == 0x80 && (rest[2] == 0xA8 || rest[2] == 0xA9)) {
      out.append(rest[2] == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out.append(std::string_view(reinterpret_cast<const char*>(rest.data()), n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace orv::desktop::dto
