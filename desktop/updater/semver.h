// Semantic versions (SemVer 2.0.0) and their precedence.
//
// Thread contract: plain values and pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::desktop::updater {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // The pre-release identifiers ("rc", "1" of "-rc.1"); build metadata is
  // not kept, since it takes no part in precedence.
  std::vector<std::string> pre;
  bool operator==(const Version&) const = default;
};

// parse_version reads "1.2.3", "1.2.3-rc.1", "1.2.3+build.5": no leading
// "v", no leading zeros in numbers, no empty identifiers, numbers that fit
// in 64 bits. Anything else is none.
std::optional<Version> parse_version(std::string_view text);

// compare_precedence orders two versions as SemVer's precedence does:
// numbers first, then a version with pre-release identifiers below the
// same version without, identifiers compared one by one (numeric ones by
// value and below alphanumeric ones, those by ASCII order), a shorter list
// below a longer one it begins.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// is_newer: `candidate` has higher precedence than `running`.
inline bool is_newer(const Version& candidate, const Version& running) {
  return compare_precedence(candidate, running) == std::strong_ordering::greater;
}

}  // namespace orv::desktop::updater
