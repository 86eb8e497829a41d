// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/bytes.h"

namespace orv::desktop::json {

// utf8_sequence_length is the length (1-4) of the well-formed UTF-8
// sequence at the start of `in`, or 0 when it does not start with one
// (overlong forms, surrogates and values above U+10FFFF are not
// well-formed).
size_t utf8_sequence_length(ByteView in);

// utf8_maximal_prefix is how many bytes at the start of `in` a decoder
// replaces with one U+FFFD when utf8_sequence_length is 0: the longest
// prefix that could still begin a well-formed sequence, at least 1.
size_t utf8_maximal_prefix(ByteView in);

// append_utf8 writes the code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, uint32_t cp);

}  // namespace orv::desktop::json
