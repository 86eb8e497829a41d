// The TLS presentation language with MLS variable-length vectors.
//
// Vectors carry a length prefix in the variable-length integer encoding:
// the top two bits of the first byte give the size (00: 1 byte, 01: 2, 10: 4)
// and the rest is the length, big-endian. Prefix 11 is invalid, and a length
// that fits in fewer bytes than used is refused, so every value has exactly one
// encoding and decode(encode(x)) == x byte for byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/mls/error.h"

namespace orv::mls {

// BytesLess orders byte strings like std::less, spelled out with memcmp so
// that optimising builds do not warn about the library's inlined compare.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    return c < 0 || (c == 0 && a.size() < b.size());
  }
};

// kMaxVarint is the largest value the variable-length encoding holds (2^30 - 1).
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;

// Writer appends encodings to a growing byte string it owns. Encodings often
// carry secrets (group state, group secrets), so the buffer is wiped when it
// moves to a bigger one and when the writer is dropped; what finish() hands
// over is the caller's to wipe.
class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void u8(uint8_t v) {
    grow(1);
    out_.push_back(v);
  }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  // varint writes v in the shortest form; values above kMaxVarint mark the
  // writer as failed (finish() then reports kMalformed).
  void varint(uint64_t v);
  // raw appends bytes with no length prefix.
  void raw(ByteView b) {
    grow(b.size());
    append(out_, b);
  }
  // opaque writes a variable-length vector of bytes.
  void opaque(ByteView b);
  // vector writes the bytes that fill(w) writes, behind their length prefix.
  // fill writes into this writer directly, behind a one-byte prefix slot
  // that is widened once the length is known: most vectors are short, and a
  // writer per vector would copy (and wipe) every nested body once more.
  template <typename F>
  void vector(F&& fill) {
    const size_t at = open_vector();
    fill(*this);
    close_vector(at);
  }
  // reserve makes room for more bytes at once, so that a large encoding of
  // known size is not moved (and wiped) at every doubling on its way.
  void reserve(size_t more) { grow(more); }
  bool failed() const { return failed_; }
  const Bytes& bytes() const { return out_; }
  // finish hands over the encoding, or kMalformed when a length overflowed.
  Result<Bytes, Error> finish() &&;
  // release hands over the bytes as bytes() shows them, without the copy,
  // for callers that used bytes() and never check failed().
  Bytes release() && { return std::move(out_); }

 private:
  void grow(size_t more);
  size_t open_vector();
  void close_vector(size_t at);
  Bytes out_;
  bool failed_ = false;
};

// Reader is a cursor over bytes it does not own; the bytes must outlive it.
// Every read returns a value and advances, or fails and leaves the cursor
// where it was. Nothing is ever reserved from a length read off the wire.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}

  Result<uint8_t, Error> u8();
  Result<uint16_t, Error> u16();
  Result<uint32_t, Error> u32();
  Result<uint64_t, Error> u64();
  Result<uint64_t, Error> varint();
  // raw reads exactly n bytes.
  Result<ByteView, Error> raw(size_t n);
  // opaque reads a variable-length vector of bytes; the view points into the
  // reader's input.
  Result<ByteView, Error> opaque();
  // vector reads a variable-length vector and returns a reader over its body.
  Result<Reader, Error> vector();
  // optional reads the presence byte of optional<T>: 0 absent, 1 present,
  // anything else kMalformed.
  Result<bool, Error> optional();

  bool empty() const { return pos_ == data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  // rest returns the unread bytes without consuming them.
  ByteView rest() const { return data_.subspan(pos_); }
  // finish fails with kMalformed when bytes are left: a structure that must end
  // here has trailing bytes.
  Result<void, Error> finish() const;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// decode_all decodes one T with T::decode(Reader&) and requires the input to
// end exactly there.
template <typename T>
Result<T, Error> decode_all(ByteView data) {
  Reader r(data);
  auto v = T::decode(r);
  if (!v) return Err(v.error());
  ORV_TRY(r.finish());
  return v;
}

// encode_one encodes a value with its encode(Writer&) member.
template <typename T>
Result<Bytes, Error> encode_one(const T& v) {
  Writer w;
  v.encode(w);
  return std::move(w).finish();
}

// read_vector decodes a vector<T> whose elements decode with item(Reader&),
// each appended to out; the vector's body must be consumed exactly.
template <typename T, typename F>
Result<void, Error> read_vector(Reader& r, std::vector<T>& out, F&& item) {
  Reader body = ORV_TRY(r.vector());
  while (!body.empty()) {
    auto v = item(body);
    if (!v) return Err(v.error());
    out.push_back(std::move(*v));
  }
  return Ok();
}

}  // namespace orv::mls
