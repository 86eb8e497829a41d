// The configuration reader: whatever reads, saved in the file layout,
// reads back to the same configuration and the same bytes.
#include <cstdlib>

#include "desktop/config/config.h"

using namespace orv::desktop;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto c = read_app_config(orv::ByteView(data, size));
  if (!c) return 0;
  const std::string text = config_file_text(*c);
  auto again = read_app_config(orv::as_bytes(text));
  if (!again || !(*again == *c) || config_file_text(*again) != text) std::abort();
  return 0;
}
