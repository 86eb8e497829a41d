// The name rule of servers, channels, roles and emoji.
#pragma once

#include <cstddef>
#include <string_view>

namespace orv::servers {

inline constexpr size_t kMaxServerNameBytes = 100;

// valid_server_name: at most 100 bytes of UTF-8, not empty once Unicode
// white space (ICU White_Space) is trimmed from both ends, and no character
// below U+0020 or from U+007F to U+009F. Bytes that are not UTF-8 fail.
bool valid_server_name(std::string_view name);

}  // namespace orv::servers
