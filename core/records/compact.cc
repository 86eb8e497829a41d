/*
 * Reads the primitive values of the compact encoding and validates UTF-8. Every read checks the
 * remaining input before touching it, and moves the cursor only for an item it accepts or puts it
 * back on failure. Byte strings build on the length varint, and texts build on byte strings.
 */
#include "core/records/compact.h"

#include <cstring>

namespace orv::records {

const char* compact_error_name(CompactError e) {
  switch (e) {
    case CompactError::kEndOfInput:
      return "EndOfInput";
    case CompactError::kVarintOverflow:
      return "VarintOverflow";
    case CompactError::kBadBool:
      return "BadBool";
    case CompactError::kBadUtf8:
      return "BadUtf8";
    case CompactError::kBadOptionTag:
      return "BadOptionTag";
    case CompactError::kInvalidValue:
      return "InvalidValue";
  }
  return "?";
}

// Works on a local cursor and stores it only on success, so a failed varint consumes nothing.
// last_limit bounds the final permitted byte to the bits that still fit the width.
CompactResult<uint64_t> CompactReader::varint(int max_bytes, uint8_t last_limit) {
  uint64_t result = 0;
  int shift = 0;
  size_t p = pos_;
  for (int i = 1; i <= max_bytes; ++i) {
    if (p >= in_.size()) return Err(CompactError::kEndOfInput);
    uint8_t b = in_[p++];
    if (i == max_bytes) {
      if ((b & 0x80) != 0 || b > last_limit) return Err(CompactError::kVarintOverflow);
      result |= static_cast<uint64_t>(b) << shift;
      break;
    }
    result |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
    shift += 7;
  }
  pos_ = p;
  return result;
}

CompactResult<uint8_t> CompactReader::u8() {
  if (remaining() < 1) return Err(CompactError::kEndOfInput);
  return in_[pos_++];
}

CompactResult<uint16_t> CompactReader::u16() {
  // Two bytes carry 14 bits, leaving two for the third, hence the limit 0x03: ff ff 03 is 65535,
  // while ff ff 04 overflows.
  uint64_t v = ORV_TRY(varint(3, 0x03));
  return static_cast<uint16_t>(v);
}

CompactResult<uint32_t> CompactReader::u32() {
  uint64_t v = ORV_TRY(varint(5, 0x0f));
  return static_cast<uint32_t>(v);
}

// Nine bytes carry 63 bits, so the tenth may add only one.
CompactResult<uint64_t> CompactReader::u64() { return varint(10, 0x01); }

CompactResult<bool> CompactReader::boolean() {
  if (remaining() < 1) return Err(CompactError::kEndOfInput);
  uint8_t b = in_[pos_];
  if (b > 1) return Err(CompactError::kBadBool);
  ++pos_;
  return b == 1;
}

CompactResult<bool> CompactReader::option_tag() {
  if (remaining() < 1) return Err(CompactError::kEndOfInput);
  uint8_t b = in_[pos_];
  if (b > 1) return Err(CompactError::kBadOptionTag);
  ++pos_;
  return b == 1;
}

CompactResult<uint32_t> CompactReader::variant(uint32_t count) {
  size_t start = pos_;
  uint32_t index = ORV_TRY(u32());
  if (index >= count) {
    // u32 has already advanced the cursor, so it is put back to the start of the index.
    pos_ = start;
    return Err(CompactError::kInvalidValue);
  }
  return index;
}

CompactResult<ByteView> CompactReader::fixed(size_t n) {
  if (remaining() < n) return Err(CompactError::kEndOfInput);
  ByteView v = in_.subspan(pos_, n);
  pos_ += n;
  return v;
}

CompactResult<ByteView> CompactReader::bytes_view() {
  size_t start = pos_;
  uint64_t n = ORV_TRY(length());
  // Compared as 64 bits before the cast, so a huge length cannot be truncated into one that seems
  // to fit.
  if (n > remaining()) {
    pos_ = start;
    return Err(CompactError::kEndOfInput);
  }
  ByteView v = in_.subspan(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return v;
}

CompactResult<Bytes> CompactReader::bytes() {
  ByteView v = ORV_TRY(bytes_view());
  return Bytes(v.begin(), v.end());
}

CompactResult<std::string> CompactReader::text() {
  size_t start = pos_;
  ByteView v = ORV_TRY(bytes_view());
  if (!is_valid_utf8(v)) {
    // Goes back to before the length prefix, since bytes_view has consumed both prefix and
    // content.
    pos_ = start;
    return Err(CompactError::kBadUtf8);
  }
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

bool is_valid_utf8(ByteView s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    uint8_t c = s[i];
    if (c < 0x80) {
      // Most text is runs of ASCII: skip them eight bytes at a time.
      ++i;
      // The mask tests the top bit of all eight bytes at once, whatever the byte order; memcpy
      // avoids an unaligned read.
      uint64_t word;
      while (n - i >= 8 && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead (C0, C1) or beyond F4
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The lead byte alone cannot exclude these: e0 80 80 yields 0, an overlong form, and ed a0 80
    // yields the surrogate d800.
    if (len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) return false;
    // Likewise f4 90 80 80 has a permitted lead but yields 0x110000, just past the last code
    // point.
    if (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) return false;
    i += len;
  }
  return true;
}

}  // namespace orv::records
