// Arbitrary typed text through the recovery-phrase parser. Whatever parses
// must be canonical: its text parses again to the same entropy, and encoding
// that entropy gives the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/identity/recovery_phrase.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  auto parsed = orv::identity::parse_recovery_phrase(typed);
  if (!parsed.has_value()) return 0;
  auto again = orv::identity::parse_recovery_phrase(parsed->text());
  if (!again.has_value() || !(again->entropy() == parsed->entropy())) std::abort();
  auto encoded = orv::identity::recovery_phrase_from_entropy(parsed->entropy());
  if (encoded.text() != parsed->text()) std::abort();
  return 0;
}
