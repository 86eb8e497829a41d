/*
 * Checks and converts the small values that records carry: hex ids and keys, names, font ids,
 * colours and announcement text, plus two BLAKE3 derivations and the bounds on Argon2id costs.
 * Typed and decoded text meet in the same rule functions: the typed path may first trim or fold
 * case and reports an EngineError, while the decode path takes the text as read and reports a
 * CompactError. Trimming and scalar counting walk UTF-8 through ICU macros, where an ill-formed
 * sequence shows up as a negative value.
 */
#include "core/records/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <chrono>
#include <cstring>

#include "core/crypto/blake3.h"

namespace orv::records {

namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; callers test the sign before using
// the value.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The exact length test comes first and keeps both index reads inside the text. For the digits a3
// the byte is 10 * 16 + 3 = 163.
template <size_t N>
Result<std::array<uint8_t, N>, EngineError> parse_hex_fixed(std::string_view text) {
  if (text.size() != 2 * N) return Err(EngineError::invalid_input(field::kHex));
  std::array<uint8_t, N> out;
  for (size_t i = 0; i < N; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Err(EngineError::invalid_input(field::kHex));
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

void append_hex(ByteView bytes, std::string& sink) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized once: growing digit by digit reallocates a 64-digit key's text
  // several times.
  const size_t at = sink.size();
  // Text already in the sink is kept and the digits go after it. The resize may move the buffer,
  // so bytes must not view the sink itself.
  sink.resize(at + 2 * bytes.size());
  char* out = sink.data() + at;
  for (uint8_t b : bytes) {
    *out++ = kDigits[b >> 4];
    *out++ = kDigits[b & 0x0f];
  }
}

// Code points of UTF-8 text; an invalid sequence yields a negative value and
// advances past it.
template <typename F>
void for_each_code_point(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0;
  const auto n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    // The macro moves i forward by at least one byte even on an ill-formed sequence, so the loop
    // ends.
    U8_NEXT(s, i, n, c);
    f(c);
  }
}

bool is_white_space(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

// Lengths are counted in bytes, which equal characters here because the accepted set is ASCII; a
// byte of a longer UTF-8 sequence fails the loop.
bool name_rule(std::string_view s, bool allow_upper) {
  if (s.size() < 3 || s.size() > 24) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              (allow_upper && c >= 'A' && c <= 'Z');
    if (!ok) return false;
  }
  return true;
}

bool font_rule(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Returns the canonical form, not just a verdict: #a1b2c3 gives #A1B2C3, so colours differing only
// in case end up equal.
std::optional<std::string> colour_rule(std::string_view s) {
  if (s.size() != 7 || s[0] != '#') return std::nullopt;
  std::string out(s);
  for (size_t i = 1; i < 7; ++i) {
    if (hex_digit(out[i]) < 0) return std::nullopt;
    if (out[i] >= 'a' && out[i] <= 'f') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

void put_u64_le(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

Result<Id16, EngineError> parse_hex16(std::string_view text) { return parse_hex_fixed<16>(text); }
Result<Key32, EngineError> parse_hex32(std::string_view text) { return parse_hex_fixed<32>(text); }
void fmt_hex16(const Id16& id, std::string& sink) { append_hex(id, sink); }
void fmt_hex32(const Key32& key, std::string& sink) { append_hex(key, sink); }
std::string hex16_string(const Id16& id) {
  std::string s;
  fmt_hex16(id, s);
  return s;
}
std::string hex32_string(const Key32& key) {
  std::string s;
  fmt_hex32(key, s);
  return s;
}

namespace {

// trim_edges keeps what lies between the leading and trailing runs of
// Unicode white space (and of '.' too when `dots`). An ill-formed sequence
// decodes to a negative value, which is never trimmed.
std::string_view trim_edges(std::string_view text, bool dots) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  auto trimmed = [dots](UChar32 c) { return is_white_space(c) || (dots && c == '.'); };
  int32_t start = 0;
  while (start < n) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s, next, n, c);
    if (!trimmed(c)) break;
    start = next;
  }
  int32_t end = n;
  // The backward walk stops at start, so text that is trimmed away whole gives an empty view.
  // Trimming " .a. " gives "a" with dots and ".a." without.
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, start, prev, c);
    if (!trimmed(c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return trim_edges(text, false); }
std::string_view trim_white_space_and_dots(std::string_view text) { return trim_edges(text, true); }

size_t count_scalars(std::string_view text) {
  size_t n = 0;
  for_each_code_point(text, [&](UChar32) { ++n; });
  return n;
}

Result<AccountName, EngineError> AccountName::normalize(std::string_view typed) {
  std::string s(trim_white_space(typed));
  // Folding comes before the rule, which refuses capitals here. Only ASCII is folded, so other
  // letters stay as they are and fail the rule.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!name_rule(s, /*allow_upper=*/false)) {
    return Err(EngineError::invalid_input(field::kAccountName));
  }
  return AccountName(std::move(s));
}

std::optional<AccountName> AccountName::from_decoded(std::string text) {
  if (!name_rule(text, false)) return std::nullopt;
  return AccountName(std::move(text));
}

// An error from the text read is passed on as it is; a text that reads well but breaks the rule
// becomes kInvalidValue.
CompactResult<AccountName> AccountName::decode(CompactReader& r) {
  auto t = ORV_TRY(r.text());
  auto n = from_decoded(std::move(t));
  if (!n) return Err(CompactError::kInvalidValue);
  return std::move(*n);
}

Result<Username, EngineError> Username::parse(std::string_view typed) {
  std::string_view s = trim_white_space(typed);
  if (!name_rule(s, /*allow_upper=*/true)) return Err(EngineError::invalid_input(field::kUsername));
  return Username(std::string(s));
}

std::optional<Username> Username::from_decoded(std::string text) {
  if (!name_rule(text, true)) return std::nullopt;
  return Username(std::move(text));
}

CompactResult<Username> Username::decode(CompactReader& r) {
  auto t = ORV_TRY(r.text());
  auto n = from_decoded(std::move(t));
  if (!n) return Err(CompactError::kInvalidValue);
  return std::move(*n);
}

Result<FontId, EngineError> FontId::check(std::string text) {
  if (!font_rule(text)) return Err(EngineError::invalid_input(field::kFontId));
  return FontId(std::move(text));
}

CompactResult<FontId> FontId::decode(CompactReader& r) {
  auto t = ORV_TRY(r.text());
  if (!font_rule(t)) return Err(CompactError::kInvalidValue);
  return FontId(std::move(t));
}

Result<HexColour, EngineError> HexColour::parse(std::string_view text) {
  auto c = colour_rule(text);
  if (!c) return Err(EngineError::invalid_input(field::kHexColour));
  return HexColour(std::move(*c));
}

CompactResult<HexColour> HexColour::decode(CompactReader& r) {
  auto t = ORV_TRY(r.text());
  // A lower-case colour is accepted and folded, so it re-encodes in upper case rather than as the
  // bytes read.
  auto c = colour_rule(t);
  if (!c) return Err(CompactError::kInvalidValue);
  return HexColour(std::move(*c));
}

bool valid_announcement_text(std::string_view text) {
  size_t count = 0;
  bool control = false;
  for_each_code_point(text, [&](UChar32 c) {
    ++count;
    // Ill-formed sequences arrive as negative values: they count towards the 280 but match neither
    // control range.
    if ((c >= 0 && c <= 0x1f && c != 0x0a) || (c >= 0x7f && c <= 0x9f)) control = true;
  });
  if (count < 1 || count > 280) return false;
  if (trim_white_space(text).empty()) return false;
  return !control;
}

uint64_t now_unix_ms() { return SystemClock::instance().now_unix_ms(); }

Key32 derive_bearer_token(std::span<const uint8_t, 32> secret) {
  Key32 out;
  crypto::blake3_derive_key(kBearerTokenContext, secret, out);
  return out;
}

Key32 password_reset_record_digest(ByteView upload, const Id16& reset_id,
                                   const std::array<uint8_t, 24>& nonce, ByteView ciphertext) {
  // The two variable parts have their length in front, so bytes can't shift between a part and its
  // neighbour and still give the same input; reset_id and nonce have fixed sizes. An upload of 100
  // bytes and a ciphertext of 48 make 8 + 100 + 16 + 24 + 8 + 48 = 204.
  Bytes material;
  material.reserve(8 + upload.size() + 16 + 24 + 8 + ciphertext.size());
  put_u64_le(material, upload.size());
  append(material, upload);
  append(material, reset_id);
  append(material, nonce);
  put_u64_le(material, ciphertext.size());
  append(material, ciphertext);
  Key32 out;
  crypto::blake3_derive_key(kPasswordResetRecordContext, material, out);
  return out;
}

Result<crypto::Argon2Params, EngineError> check_password_kdf_params(uint32_t memory_kib,
                                                                     uint32_t passes,
                                                                     uint32_t lanes) {
  // The 64-bit product keeps 8 * lanes from wrapping. Four lanes need at least 32 KiB, and the
  // memory cap in turn holds lanes to 131072.
  const uint64_t m = memory_kib;
  const bool ok = m <= 1'048'576 && passes >= 1 && passes <= 16 && lanes >= 1 &&
                  lanes <= 16'777'215 && m >= 8 && m >= 8ull * lanes;
  if (!ok) return Err(EngineError::invalid_input(field::kPasswordKdf));
  return crypto::Argon2Params{memory_kib, passes, lanes};
}

}  // namespace orv::records
