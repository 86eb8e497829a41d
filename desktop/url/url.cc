/*
 * Turns text into a Url in one forward pass over code points, and writes a Url back out as a
 * string. parse decodes and cleans the input, then takes scheme, authority, path, query and
 * fragment in that order, each step starting where the one before stopped. Host text goes to
 * parse_host, which picks between the IPv6 reader and a chain of percent-decoding, domain mapping
 * and a try at IPv4. A failure at any step gives no URL at all rather than a partial one. The ICU
 * handle, opened on first need, is the one thing kept between calls.
 */
#include "desktop/url/url.h"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <cstring>
#include <memory>

#include "desktop/json/utf8.h"

namespace orv::desktop::url {

namespace {

using json::append_utf8;
using CodePoints = std::vector<uint32_t>;

// decode_utf8 turns the text into code points; none when it is not UTF-8.
std::optional<CodePoints> decode_utf8(std::string_view s) {
  CodePoints out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  while (i < s.size()) {
    const uint8_t c = b[i];
    uint32_t cp;
    size_t n;
    // These bounds apply to the second byte only; later bytes take 0x80 to 0xBF. Narrowing them
    // refuses overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
    // (after F4), so each accepted code point has just one byte form.
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1F;
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07;
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return std::nullopt;
    }
    // i is below the size here, so the subtraction cannot wrap. The check must come before the
    // inner loop, which reads n - 1 bytes past the lead byte.
    if (s.size() - i < n) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      const uint8_t d = b[i + k];
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

// The percent-encode sets, each a superset of the one before it (apart
// from the fragment set, which branches off the C0 control set).
enum class EncodeSet : uint8_t { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// Says whether a code point must be escaped in the given set. Larger sets call in_set again with
// the smaller one they extend, so a character added to kQuery also reaches kSpecialQuery, kPath
// and kUserinfo. "%" is in none of them, so escapes already in the input pass through: "P%41ss"
// stays as typed.
bool in_set(uint32_t c, EncodeSet set) {
  // Anything outside printable ASCII is escaped whatever the set. percent_encode relies on this: a
  // code point it copies through fits in one char.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_set(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

// Appends one code point to out, either as it is or as the escapes of its UTF-8 bytes. U+00E9 is
// the bytes C3 A9 and becomes "%C3%A9"; the hex digits are upper case.
void percent_encode(std::string& out, uint32_t cp, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(cp, set)) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  std::string bytes;
  append_utf8(bytes, cp);
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

// Takes a full code point, so the IPv6 reader can pass its end marker or a non-ASCII character and
// get -1 rather than a truncated match.
int hex_value(uint32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool is_ascii_alpha(uint32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(uint32_t c) { return c >= '0' && c <= '9'; }

// percent_decode works on bytes: "%41" becomes "A", a "%" not followed by
// two hex digits stays.
std::string percent_decode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int h = hex_value(static_cast<unsigned char>(in[i + 1]));
      const int l = hex_value(static_cast<unsigned char>(in[i + 2]));
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return out;
}

// ---- IPv4 ----

// parse_ipv4_number reads one part: decimal, "0x" hex or leading-zero
// octal. The value saturates above 2^32 (any such value fails later).
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" has no digits left after its prefix and counts as zero.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char ch : s) {
    const int d = hex_value(static_cast<unsigned char>(ch));
    if (d < 0 || d >= radix) return std::nullopt;
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    // Clamping on each digit keeps v small enough that the next multiplication cannot overflow 64
    // bits, however long the part is.
    if (v > (uint64_t{1} << 32)) v = (uint64_t{1} << 32) + 1;
  }
  return v;
}

// The parts are views into s, so the caller's string must outlive them. The result has at least
// one part, even for empty input, which is why callers may use back() without a check; "a." gives
// "a" and "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be an IPv4 address, by its last label, ignoring one trailing dot. A
// host that passes here and then fails parse_ipv4 is refused and not taken as a domain.
bool ends_in_a_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    // Plain digits count even when they are no valid number: "09" fails as octal, yet a host
    // ending in it must still go to parse_ipv4 and be refused there.
    bool digits = true;
    for (char ch : last) digits = digits && is_ascii_digit(static_cast<unsigned char>(ch));
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

// Reads one to four parts, where the last part fills all the bytes the earlier ones leave.
// "0x7f.1" gives the parts 127 and 1, and the result is 127 * 2^24 + 1, or 127.0.0.1.
std::optional<uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const size_t n = numbers.size();
  // With n parts the last one covers 5 - n bytes: four parts leave it a limit of 256, one part
  // 2^32. A saturated number is above even the largest limit, so it fails here if it was the last
  // part, and in the 255 check otherwise.
  const uint64_t limit = uint64_t{1} << (8 * (5 - n));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t v = numbers.back();
  for (size_t i = 0; i + 1 < n; ++i) v += numbers[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::string serialise_ipv4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) +
         "." + std::to_string(v & 0xFF);
}

// ---- IPv6 ----

std::optional<std::array<uint16_t, 8>> parse_ipv6(const CodePoints& in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  // Reads past the end yield a marker above any code point, so the lookaheads below need no bounds
  // checks of their own.
  auto at = [&](size_t i) -> uint32_t { return i < in.size() ? in[i] : 0xFFFFFFFF; };
  constexpr uint32_t kEof = 0xFFFFFFFF;
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" stands for at least one zero piece, so piece moves on by one. compress keeps the
    // index where the pieces after the gap begin, for the move at the end.
    ++piece;
    compress = piece;
  }
  while (at(p) != kEof) {
    // Keeps the writes to address in range, as each pass stores at piece before moving it on.
    if (piece == 8) return std::nullopt;
    // A piece's own separator is consumed along with the piece, so a ":" seen here is the second
    // of a "::". Only one such gap is allowed, since two would leave their lengths undecided.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && at(p) != kEof && hex_value(at(p)) >= 0) {
      value = value * 0x10 + static_cast<uint32_t>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a dotted tail, so step back and read them again as
      // decimal. The tail fills two pieces, hence the limit of 6 on piece.
      p -= length;
      if (piece > 6) return std::nullopt;
      size_t numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const uint32_t number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A digit after a leading zero is refused, so "01" does not read here, unlike in a
            // plain IPv4 host, where it would be octal.
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two numbers share one piece, high byte first: 1 and 2 make 0x0102. piece therefore moves
        // on after the second and fourth number only.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ":" at the end is refused, as in "1:". "1::" gets past this check because its
      // second colon is still unread.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  // Moves the pieces read after the gap to the end of the address, last one first, leaving zeros
  // in between. For "::1", compress is 1 and piece is 2, so one swap exchanges address[1] with
  // address[7]. Without a gap all eight pieces must have been given.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes the bracketed form with lower-case hex and no leading zeros. Starting best_len at 1
// leaves a lone zero piece written out, and the strict comparison keeps the earlier of two equal
// runs.
std::string serialise_ipv6(const std::array<uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      // After a non-zero piece its trailing ":" is already written, so one more completes the
      // "::"; at the start both are needed.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    uint16_t v = a[i];
    // The loop body runs at least once, so a zero piece outside the compressed run is written as
    // "0".
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v = static_cast<uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// ---- Domains ----

struct IdnaCloser {
  void operator()(UIDNA* p) const { uidna_close(p); }
};

// Opens the ICU handle on the first call and keeps it until the process ends; the static's
// initialisation runs once even if several threads arrive together. A failed open is kept too as
// null, and domain_to_ascii then refuses the names that need ICU while plain ASCII names still
// read.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                   UIDNA_NONTRANSITIONAL_TO_UNICODE,
                               &status);
    return std::unique_ptr<UIDNA, IdnaCloser>(U_SUCCESS(status) ? p : nullptr);
  }();
  return idna.get();
}

// Only s is lowered, so prefix must be given in lower case.
bool ascii_lower_equal_prefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// domain_to_ascii maps a decoded domain with UTS #46 (hyphen and DNS
// length checks off, bidi and joiner checks on, non-transitional).
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  // Plain ASCII names need only lower-casing and skip ICU. A name with an "xn--" label does not,
  // because its encoded part has to be checked. Forbidden characters are left for parse_host to
  // refuse on either route.
  if (ascii) {
    bool punycode = false;
    for (std::string_view label : split_dots(domain)) punycode = punycode || ascii_lower_equal_prefix(label, "xn--");
    if (!punycode) {
      std::string out = domain;
      for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      return out;
    }
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call gets that much plus a
  // terminator. status must be reset first, because ICU calls do nothing when handed a failing
  // status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // ICU reports length and hyphen errors as bits in info.errors even though the call succeeds, so
  // they are masked out here; any other bit refuses the name.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// "%" is refused because percent-decoding has already run once: "%2541" decodes to "%41", which is
// not decoded again.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Reads host text without its port, and writes to url only after the last check that can refuse
// it. The order matters: mapping comes before the IPv4 test so that full-width digits, which map
// to ASCII ones, are read as an address too.
bool parse_host(const CodePoints& in, Url& url) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']' || in.size() < 2) return false;
    const CodePoints inner(in.begin() + 1, in.end() - 1);
    auto a = parse_ipv6(inner);
    if (!a) return false;
    url.host_kind = HostKind::kIpv6;
    url.ipv6 = *a;
    url.host = serialise_ipv6(*a);
    return true;
  }
  std::string raw;
  for (uint32_t c : in) append_utf8(raw, c);
  const std::string decoded = percent_decode(raw);
  if (!decode_utf8(decoded)) return false;  // bytes that are not UTF-8 never map
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return false;
  // Checks the name after decoding and mapping, so a delimiter that was escaped in the input is
  // caught as well: "a%2Fb" becomes "a/b" and is refused.
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain_code_point(c)) return false;
  }
  if (ends_in_a_number(*ascii)) {
    auto v = parse_ipv4(*ascii);
    if (!v) return false;
    url.host_kind = HostKind::kIpv4;
    url.ipv4 = *v;
    url.host = serialise_ipv4(*v);
    return true;
  }
  url.host_kind = HostKind::kDomain;
  url.host = std::move(*ascii);
  return true;
}

// ---- Paths ----

bool is_single_dot(const std::string& s) { return s == "." || s == "%2e" || s == "%2E"; }

// The segment has been through percent_encode, which leaves "%" alone, so an escaped dot still
// stands as typed, in either case. Lowering "E" is enough to compare all its spellings.
bool is_double_dot(const std::string& s) {
  if (s == "..") return true;
  std::string lower = s;
  for (char& c : lower) {
    if (c == 'E') c = 'e';
  }
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  CodePoints in;
  {
    // Trim C0 controls and spaces at both ends, then drop every tab and
    // line feed.
    size_t b = 0, e = decoded->size();
    while (b < e && (*decoded)[b] <= 0x20) ++b;
    while (e > b && (*decoded)[e - 1] <= 0x20) --e;
    // Tabs and line breaks go from the whole text before any splitting, so a line break inside the
    // scheme or host does not end it.
    for (size_t i = b; i < e; ++i) {
      const uint32_t c = (*decoded)[i];
      if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);
    }
  }
  constexpr uint32_t kEof = 0xFFFFFFFF;
  auto at = [&](size_t i) -> uint32_t { return i < in.size() ? in[i] : kEof; };

  Url url;
  size_t p = 0;
  // Scheme.
  if (!is_ascii_alpha(at(p))) return std::nullopt;
  while (true) {
    const uint32_t c = at(p);
    if (c == ':') break;
    if (c == kEof) return std::nullopt;
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    url.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    ++p;
  }
  ++p;  // ':'
  // The scheme was lowered as it was read, so "HTTP" passes too.
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  // Special authority: any run of slashes and backslashes.
  while (at(p) == '/' || at(p) == '\\') ++p;

  // Authority ends at the first "/", "\", "?" or "#".
  size_t end = p;
  while (at(end) != kEof && at(end) != '/' && at(end) != '\\' && at(end) != '?' && at(end) != '#') ++end;
  // The last "@" ends the user info, and earlier ones belong to it: "a@b@c" has the host "c" and
  // the username "a%40b".
  size_t host_start = p;
  for (size_t i = p; i < end; ++i) {
    if (in[i] == '@') host_start = i + 1;
  }
  if (host_start != p) {
    if (host_start == end) return std::nullopt;  // user info and no host
    bool password = false;
    // Stops short of the final "@". The first ":" separates username from password; later ones are
    // part of the password and are written as "%3A".
    for (size_t i = p; i + 1 < host_start; ++i) {
      const uint32_t c = in[i];
      if (c == ':' && !password) {
        password = true;
        continue;
      }
      percent_encode(password ? url.password : url.username, c, EncodeSet::kUserinfo);
    }
  }
  // Host, then an optional port, split at the first ":" outside brackets.
  size_t colon = end;
  // Colons inside brackets belong to an IPv6 address, so in "[::1]:8080" the port starts after the
  // "]".
  bool brackets = false;
  for (size_t i = host_start; i < end; ++i) {
    if (in[i] == '[') brackets = true;
    if (in[i] == ']') brackets = false;
    if (in[i] == ':' && !brackets) {
      colon = i;
      break;
    }
  }
  // Also catches an authority with nothing in it, where colon, end and host_start are all equal.
  if (colon == host_start) return std::nullopt;  // empty host
  const CodePoints host_text(in.begin() + static_cast<ptrdiff_t>(host_start),
                             in.begin() + static_cast<ptrdiff_t>(colon));
  if (!parse_host(host_text, url)) return std::nullopt;
  if (colon < end) {
    uint32_t port = 0;
    bool any = false;
    for (size_t i = colon + 1; i < end; ++i) {
      if (!is_ascii_digit(in[i])) return std::nullopt;
      port = port * 10 + (in[i] - '0');
      // Checking after each digit keeps port from overflowing on a long run of digits. Leading
      // zeros do no harm: "0080" is 80.
      if (port > 65535) return std::nullopt;
      any = true;
    }
    const uint32_t default_port = url.scheme == "http" ? 80 : 443;
    // A ":" with no digits after it is accepted and means no port, which is what any tells apart
    // from port 0.
    if (any && port != default_port) url.port = static_cast<uint16_t>(port);
  }

  // Path.
  p = end;
  if (at(p) == '/' || at(p) == '\\') ++p;
  std::string buffer;
  while (true) {
    const uint32_t c = at(p);
    const bool slash = c == '/' || c == '\\';
    if (c == kEof || slash || c == '?' || c == '#') {
      // Each separator or the end of the path closes a segment. "/a/../b" pushes "a", removes it
      // again and pushes "b"; at the root there is nothing to remove. A dot segment at the very
      // end adds an empty segment, so that "/a/.." becomes "/" and "/a/." becomes "/a/".
      if (is_double_dot(buffer)) {
        if (!url.path.empty()) url.path.pop_back();
        if (!slash) url.path.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (!slash) url.path.emplace_back();
      } else {
        url.path.push_back(buffer);
      }
      buffer.clear();
      if (!slash) break;
      ++p;
      continue;
    }
    percent_encode(buffer, c, EncodeSet::kPath);
    ++p;
  }
  if (at(p) == '?') {
    ++p;
    // Set even when nothing follows the "?", so href can tell an empty query from none and writes
    // the "?" back. The fragment works the same way.
    url.query.emplace();
    while (at(p) != kEof && at(p) != '#') percent_encode(*url.query, in[p++], EncodeSet::kSpecialQuery);
  }
  if (at(p) == '#') {
    ++p;
    url.fragment.emplace();
    while (at(p) != kEof) percent_encode(*url.fragment, in[p++], EncodeSet::kFragment);
  }
  return url;
}

// Joins the stored parts without escaping, since parse stored them already encoded. An empty
// password loses its ":", so "user:@" is written as "user@". The "/" after the host comes from the
// path, which holds at least one segment in a URL that parse returned.
std::string Url::href() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ":" + password;
    out += "@";
  }
  out += host;
  if (port) out += ":" + std::to_string(*port);
  for (const std::string& segment : path) out += "/" + segment;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace orv::desktop::url
