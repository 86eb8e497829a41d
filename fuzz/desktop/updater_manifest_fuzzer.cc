// The release manifest reader: a manifest that reads, read again from its
// compact JSON, is the same release.
#include <cstdlib>

#include "desktop/updater/manifest.h"

using namespace orv::desktop::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = parse_manifest(text, "linux-x86_64");
  if (!m) return 0;
  auto again = parse_manifest(m->raw_json, "linux-x86_64");
  if (!again || again->raw_json != m->raw_json || again->version_text != m->version_text ||
      again->package != m->package || again->notes != m->notes || again->pub_date != m->pub_date) {
    std::abort();
  }
  return 0;
}
