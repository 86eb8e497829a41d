/*
 * Checks UTF-8 one sequence at a time and encodes code points. Both length functions rest on
 * valid_prefix, which gets the needed length and the second byte's range from expected_length.
 */
#include "desktop/json/utf8.h"

namespace orv::desktop::json {

namespace {

// expected_length is the sequence length a lead byte announces (0 for a
// byte that cannot lead), and the range its second byte must fall in.
size_t expected_length(uint8_t b, uint8_t& lo, uint8_t& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 could only lead overlong forms of values below 0x80, so they fall through to 0.
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b == 0xE0) {
    // E0 80 to E0 9F would encode values below 0x800, which fit in two bytes.
    lo = 0xA0;
    return 3;
  }
  if (b == 0xED) {
    // ED A0 would begin the surrogates at U+D800.
    hi = 0x9F;
    return 3;
  }
  if (b >= 0xE1 && b <= 0xEF) return 3;
  if (b == 0xF0) {
    lo = 0x90;
    return 4;
  }
  if (b == 0xF4) {
    // F4 90 would begin U+110000, past the last code point.
    hi = 0x8F;
    return 4;
  }
  if (b >= 0xF1 && b <= 0xF3) return 4;
  return 0;
}

// valid_prefix counts the bytes from the start that fit a sequence.
size_t valid_prefix(ByteView in, size_t& need) {
  uint8_t lo, hi;
  need = in.empty() ? 0 : expected_length(in[0], lo, hi);
  // `lo` and `hi` are unset for empty input, so this return must come before they are read.
  if (need == 0) return 0;
  size_t k = 1;
  while (k < need && k < in.size()) {
    const uint8_t b = in[k];
    const uint8_t l = k == 1 ? lo : 0x80;
    const uint8_t h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++k;
  }
  return k;
}

}  // namespace

size_t utf8_sequence_length(ByteView in) {
  size_t need;
  const size_t k = valid_prefix(in, need);
  return (need != 0 && k == need) ? need : 0;
}

size_t utf8_maximal_prefix(ByteView in) {
  size_t need;
  const size_t k = valid_prefix(in, need);
  // E2 82 41 gives 2 and a stray 80 gives 1; the minimum of 1 keeps a caller's loop moving.
  return k == 0 ? 1 : k;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace orv::desktop::json
