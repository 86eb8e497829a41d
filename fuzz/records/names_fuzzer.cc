// The typed-text rules: trimming, folding and counting never fail other than
// by their error values, and what they accept passes the decode-time check.
#include <string_view>

#include "core/records/names.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto a = normalize_account_name(s);
  if (a.has_value() && !AccountName::from_decoded(a.value().str())) std::abort();
  auto u = parse_username(s);
  if (u.has_value() && !Username::from_decoded(u.value().str())) std::abort();
  (void)valid_announcement_text(s);
  (void)count_scalars(s);
  if (trim_white_space(s).size() > s.size()) std::abort();
  (void)parse_hex32(s);
  (void)parse_hex_colour(s);
  return 0;
}
