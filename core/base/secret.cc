/*
 * Wipes and compares bytes through libsodium, and manages the heap storage of SecretBuffer. The
 * destructor and move assignment both go through release, which zeroes the bytes before their
 * storage is freed.
 */
#include "core/base/secret.h"

#include <sodium.h>

namespace orv {

void secure_wipe(void* data, size_t len) {
  if (data != nullptr && len != 0) sodium_memzero(data, len);
}

bool constant_time_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBuffer::SecretBuffer(size_t size) : data_(new uint8_t[size]()), size_(size) {}

SecretBuffer::SecretBuffer(std::span<const uint8_t> src) : SecretBuffer(src.size()) {
  if (!src.empty()) std::memcpy(data_.get(), src.data(), src.size());
}

SecretBuffer::~SecretBuffer() { release(); }

SecretBuffer::SecretBuffer(SecretBuffer&& o) noexcept
    : data_(std::move(o.data_)), size_(o.size_) {
  // The pointer has already moved, so the size must drop to 0 too, or span() would describe bytes
  // this object no longer owns.
  o.size_ = 0;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& o) noexcept {
  if (this != &o) {
    release();
    data_ = std::move(o.data_);
    size_ = o.size_;
    o.size_ = 0;
  }
  return *this;
}

void SecretBuffer::release() {
  if (data_) secure_wipe(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace orv
