/*
 * Encodes and decodes big-endian integers and length-prefixed byte strings for MLS structures. The
 * writer appends to one buffer and remembers an oversized length until finish, so encoders need
 * not check each step. The reader tests the remaining length before touching any byte, and its
 * compound reads restore the cursor when a later step fails. Nested vectors share the writer's
 * buffer on the way out and become bounded sub-readers on the way in.
 */
#include "core/mls/codec.h"

#include <algorithm>

#include "core/base/secret.h"

namespace orv::mls {

Writer::~Writer() { secure_wipe(out_.data(), out_.size()); }

// Every append must call this first. With the room guaranteed, push_back and resize never
// reallocate, which would free the old block unwiped. Capacity at least doubles: a full 8-byte
// buffer needing one more byte moves to 16.
void Writer::grow(size_t more) {
  if (out_.capacity() - out_.size() >= more) return;
  // Move to a bigger buffer ourselves so that the old one is wiped, not just
  // freed.
  Bytes bigger;
  bigger.reserve(std::max(out_.capacity() * 2, out_.size() + more));
  bigger.assign(out_.begin(), out_.end());
  secure_wipe(out_.data(), out_.size());
  out_.swap(bigger);
}

void Writer::u16(uint16_t v) {
  grow(2);
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Writer::u32(uint32_t v) {
  grow(4);
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

void Writer::u64(uint64_t v) {
  grow(8);
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<uint8_t>(v >> s));
}

// The size bits are ORed above the value: 63 is the single byte 3F, while 300 becomes 0x412C,
// written 41 2C. A value that is too large writes nothing.
void Writer::varint(uint64_t v) {
  if (v < (1u << 6)) {
    u8(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    u16(static_cast<uint16_t>(0x4000 | v));
  } else if (v <= kMaxVarint) {
    u32(static_cast<uint32_t>(0x80000000u | v));
  } else {
    failed_ = true;
  }
}

// Returns an index, not a pointer, because writing the body may move the buffer.
size_t Writer::open_vector() {
  u8(0);
  return out_.size() - 1;
}

// Inner vectors must be closed before outer ones, so that len includes their widened prefixes. A
// 100-byte body needs two prefix bytes: it shifts up by one and the slot becomes 40 64.
void Writer::close_vector(size_t at) {
  const size_t len = out_.size() - at - 1;
  if (len < (1u << 6)) {
    out_[at] = static_cast<uint8_t>(len);
    return;
  }
  if (len > kMaxVarint) {
    failed_ = true;
    return;
  }
  const size_t width = len < (1u << 14) ? 2 : 4;
  grow(width - 1);
  out_.resize(out_.size() + width - 1);
  // Source and destination overlap, so memcpy would not do.
  std::memmove(out_.data() + at + width, out_.data() + at + 1, len);
  const uint32_t prefix =
      width == 2 ? static_cast<uint32_t>(0x4000 | len) : static_cast<uint32_t>(0x80000000u | len);
  for (size_t i = 0; i < width; ++i)
    out_[at + i] = static_cast<uint8_t>(prefix >> (8 * (width - 1 - i)));
}

void Writer::opaque(ByteView b) {
  varint(b.size());
  raw(b);
}

// On failure the bytes stay in the writer, whose destructor wipes them.
Result<Bytes, Error> Writer::finish() && {
  if (failed_) return Err(Error::kMalformed);
  return std::move(out_);
}

Result<uint8_t, Error> Reader::u8() {
  if (remaining() < 1) return Err(Error::kMalformed);
  return data_[pos_++];
}

Result<uint16_t, Error> Reader::u16() {
  if (remaining() < 2) return Err(Error::kMalformed);
  uint16_t v = static_cast<uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

Result<uint32_t, Error> Reader::u32() {
  if (remaining() < 4) return Err(Error::kMalformed);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 4;
  return v;
}

Result<uint64_t, Error> Reader::u64() {
  if (remaining() < 8) return Err(Error::kMalformed);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[pos_ + i];
  pos_ += 8;
  return v;
}

// Bytes 41 2C give prefix 1, so two bytes are read and the value is 300. Bytes 40 05 are refused
// because 5 fits in one byte. The cursor moves only after all checks pass.
Result<uint64_t, Error> Reader::varint() {
  if (remaining() < 1) return Err(Error::kMalformed);
  const uint8_t first = data_[pos_];
  const int prefix = first >> 6;
  if (prefix == 3) return Err(Error::kMalformed);
  const size_t len = size_t{1} << prefix;
  if (remaining() < len) return Err(Error::kMalformed);
  uint64_t v = first & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | data_[pos_ + i];
  // Refuse padded encodings so that each value has one encoding only.
  if ((len == 2 && v < (1u << 6)) || (len == 4 && v < (1u << 14))) return Err(Error::kMalformed);
  pos_ += len;
  return v;
}

Result<ByteView, Error> Reader::raw(size_t n) {
  if (remaining() < n) return Err(Error::kMalformed);
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

Result<ByteView, Error> Reader::opaque() {
  const size_t start = pos_;
  uint64_t len = ORV_TRY(varint());
  // Compared as 64-bit before narrowing to size_t.
  if (len > remaining()) {
    pos_ = start;
    return Err(Error::kMalformed);
  }
  return raw(static_cast<size_t>(len));
}

// The new reader sees only the body, so reading an element cannot run into what follows the
// vector.
Result<Reader, Error> Reader::vector() {
  ByteView body = ORV_TRY(opaque());
  return Reader(body);
}

Result<bool, Error> Reader::optional() {
  const size_t start = pos_;
  uint8_t p = ORV_TRY(u8());
  if (p > 1) {
    pos_ = start;
    return Err(Error::kMalformed);
  }
  return p == 1;
}

Result<void, Error> Reader::finish() const {
  if (!empty()) return Err(Error::kMalformed);
  return Ok();
}

const char* error_name(Error e) {
  switch (e) {
    case Error::kMalformed: return "malformed";
    case Error::kUnsupported: return "unsupported";
    case Error::kCrypto: return "crypto";
    case Error::kBadSignature: return "bad_signature";
    case Error::kInvalid: return "invalid";
    case Error::kWrongEpoch: return "wrong_epoch";
    case Error::kGeneration: return "generation";
    case Error::kNotFound: return "not_found";
    case Error::kState: return "state";
  }
  return "unknown";
}

}  // namespace orv::mls
