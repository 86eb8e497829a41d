// Secret containers: fixed-size, move-only, wiped on destruction and on move,
// compared in constant time, and never printable.
//
// A std::vector that grows leaves unwiped copies of its old storage behind, so
// secrets live only in SecretArray (inline, fixed size) or SecretBuffer (heap,
// size fixed at construction).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orv {

// secure_wipe overwrites bytes with zeros in a way the compiler cannot drop.
void secure_wipe(void* data, size_t len);
inline void secure_wipe(std::span<uint8_t> bytes) { secure_wipe(bytes.data(), bytes.size()); }

// constant_time_equal compares two byte strings in time that depends only on
// their lengths. Strings of different length are unequal.
bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

template <size_t N>
class SecretArray {
 public:
  static constexpr size_t kSize = N;

  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const uint8_t, N> src) { std::memcpy(bytes_.data(), src.data(), N); }
  // from copies exactly N bytes. The caller has checked the length: any
  // other length is a programming error and stops the process, because the
  // alternative (a key of zeros, or a partial one) would silently encrypt
  // under a key everyone knows. Bytes of unchecked length go to try_from.
  static SecretArray from(std::span<const uint8_t> src) {
    if (src.size() != N) std::abort();
    SecretArray s;
    std::memcpy(s.bytes_.data(), src.data(), N);
    return s;
  }
  // try_from copies exactly N bytes, or gives nullopt for any other length.
  static std::optional<SecretArray> try_from(std::span<const uint8_t> src) {
    if (src.size() != N) return std::nullopt;
    return from(src);
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }

  SecretArray(SecretArray&& o) noexcept {
    bytes_ = o.bytes_;
    secure_wipe(o.bytes_.data(), N);
  }
  SecretArray& operator=(SecretArray&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      secure_wipe(o.bytes_.data(), N);
    }
    return *this;
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;

  // clone is the one explicit way to copy a secret.
  SecretArray clone() const { return SecretArray(std::span<const uint8_t, N>(bytes_)); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  operator std::span<const uint8_t>() const { return std::span<const uint8_t>(bytes_); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  std::array<uint8_t, N> bytes_;
};

// SecretBuffer is a heap buffer whose size is fixed when it is made.
class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(size_t size);
  explicit SecretBuffer(std::span<const uint8_t> src);
  ~SecretBuffer();
  SecretBuffer(SecretBuffer&& o) noexcept;
  SecretBuffer& operator=(SecretBuffer&& o) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // take copies src, a secret an encoder handed back in a vector (a
  // plaintext about to be encrypted, say), into a new buffer and wipes src,
  // so that the bytes live on only where they are wiped again. It cannot
  // reach storage src left behind as it grew; a secret that can be built in
  // place is built in a SecretBuffer instead.
  static SecretBuffer take(std::vector<uint8_t>&& src) {
    SecretBuffer out{std::span<const uint8_t>(src)};
    secure_wipe(src.data(), src.size());
    return out;
  }

  SecretBuffer clone() const { return SecretBuffer(span()); }

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  std::span<const uint8_t> span() const { return {data_.get(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }

  friend bool operator==(const SecretBuffer& a, const SecretBuffer& b) {
    return constant_time_equal(a.span(), b.span());
  }

 private:
  void release();
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace orv
