// The URL reader: the serialised form of whatever reads reads again to
// itself.
#include <cstdlib>
#include <string_view>

#include "desktop/url/url.h"

using namespace orv::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto u = url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!u) return 0;
  const std::string href = u->href();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
