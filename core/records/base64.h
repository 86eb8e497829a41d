// Standard Base64 (RFC 4648 section 4) with padding, decoded strictly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace orv::records {

std::string base64_encode(ByteView bytes);

// base64_decode accepts only the standard alphabet with "=" padding to a
// multiple of four characters, and refuses white space, missing or extra
// padding, and non-zero bits in the last character's unused low bits (so
// every byte string has exactly one accepted text).
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace orv::records
