/*
 * Parses version text strictly and orders the results. parse_version cuts the text into core,
 * pre-release and build parts, and the small helpers check each part's characters and numbers.
 * compare_precedence relies on what parsing guarantees, above all that numeric identifiers carry
 * no leading zeros.
 */
#include "desktop/updater/semver.h"

namespace orv::desktop::updater {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

std::optional<uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests n * 10 + d against the limit without overflowing. With n = 1844674407370955161, d = 5
    // gives a bound equal to n and passes, reaching exactly UINT64_MAX; d = 6 lowers the bound by
    // one and is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// split_dots cuts at '.', keeping empty chunks so that they can be refused.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    // An empty input still yields one empty chunk, and "1..2" yields "1", "" and "2".
    out.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

// With numbers_strict, "01" is refused but "0" and "0a" pass. Pre-release parts are checked this
// way, build parts are not.
bool valid_identifiers(std::string_view s, bool numbers_strict) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_ident_char(c)) return false;
    }
    if (numbers_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  // The '+' is cut first because build metadata may hold a '-': in "1.0.0+a-b" the dash belongs to
  // the build and starts no pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first '-' separates, so "1.0.0-a-b" has the single identifier "a-b".
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto parts = split_dots(core);
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto major = parse_number(parts[0]);
  auto minor = parse_number(parts[1]);
  auto patch = parse_number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // The flag tells "1.0.0-" from "1.0.0": the former has an empty identifier and is refused.
  if (has_pre) {
    if (!valid_identifiers(pre, true)) return std::nullopt;
    for (std::string_view id : split_dots(pre)) v.pre.emplace_back(id);
  }
  if (has_build && !valid_identifiers(build, false)) return std::nullopt;
  return v;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() || b.pre.empty()) {
    // Without identifiers ranks above with them.
    return b.pre.size() <=> a.pre.size() == 0 ? std::strong_ordering::equal
           : a.pre.empty()                    ? std::strong_ordering::greater
                                              : std::strong_ordering::less;
  }
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x);
    const bool yn = all_digits(y);
    // Comparing digits as text avoids any overflow, since identifiers have no length limit. "2" is
    // below "11" by size, where a plain text comparison would say the opposite.
    if (xn && yn) {
      // No leading zeros, so the longer number is the larger.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x.compare(y) <=> 0; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y) <=> 0; c != 0) {
      return c;
    }
  }
  // The shared identifiers are equal here, so "alpha" ranks below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace orv::desktop::updater
