#include "core/servers/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace orv::servers {

bool valid_server_name(std::string_view name) {
  if (name.size() > kMaxServerNameBytes) return false;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto len = static_cast<int32_t>(name.size());
  bool visible = false;
  for (int32_t i = 0; i < len;) {
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    if (c < 0) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // Trimming both ends leaves something exactly when some character is
    // not white space.
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) visible = true;
  }
  return visible;
}

}  // namespace orv::servers
