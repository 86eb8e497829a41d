// Byte writer and reader for pickles. Pickles hold secrets, so the writer
// fills a SecretBuffer of the exact size: a first pass counts, a second
// writes. The reader never owns or copies and fails on any shortfall.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "core/base/bytes.h"
#include "core/base/secret.h"

namespace orv::olm::internal {

class PickleWriter {
 public:
  // A writer over an empty span only counts.
  PickleWriter() = default;
  explicit PickleWriter(std::span<uint8_t> out) : out_(out), counting_(false) {}

  void u8(uint8_t v) { raw(&v, 1); }
  void u16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    raw(b, 2);
  }
  void u32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    raw(b, 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    raw(b, 8);
  }
  void bytes(ByteView v) { raw(v.data(), v.size()); }
  size_t size() const { return pos_; }

 private:
  void raw(const uint8_t* p, size_t n) {
    if (!counting_ && n != 0) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  std::span<uint8_t> out_;
  bool counting_ = true;
  size_t pos_ = 0;
};

// write_pickle runs fn(writer) twice and returns the exact bytes.
template <typename Fn>
SecretBuffer write_pickle(Fn&& fn) {
  PickleWriter counter;
  fn(counter);
  SecretBuffer out(counter.size());
  PickleWriter w(out.span());
  fn(w);
  return out;
}

class PickleReader {
 public:
  explicit PickleReader(ByteView in) : in_(in) {}

  bool u8(uint8_t& v) { return raw(&v, 1); }
  bool u16(uint16_t& v) {
    uint8_t b[2];
    if (!raw(b, 2)) return false;
    v = static_cast<uint16_t>((b[0] << 8) | b[1]);
    return true;
  }
  bool u32(uint32_t& v) {
    uint8_t b[4];
    if (!raw(b, 4)) return false;
    v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return true;
  }
  bool u64(uint64_t& v) {
    uint8_t b[8];
    if (!raw(b, 8)) return false;
    v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return true;
  }
  bool bytes(std::span<uint8_t> out) { return raw(out.data(), out.size()); }
  bool flag(bool& v) {
    uint8_t b = 0;
    if (!u8(b) || b > 1) return false;
    v = b == 1;
    return true;
  }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  bool raw(uint8_t* p, size_t n) {
    if (n > in_.size() - pos_) return false;
    if (n != 0) std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  ByteView in_;
  size_t pos_ = 0;
};

}  // namespace orv::olm::internal
