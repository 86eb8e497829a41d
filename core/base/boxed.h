// Boxed: an optional value held out of line.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace orv {

// Boxed is an optional value held out of line: empty, or one T on the heap.
// It is for a rare, large member of a type kept by the thousand (a room's
// list holds one view per message, a room read one operation per row),
// where the common case should cost a pointer rather than the value's whole
// size. It reads like std::optional; a copy copies the value, so copies
// never share it.
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(std::nullopt_t) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& o) : value_(o.value_ ? std::make_unique<T>(*o.value_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) value_ = o.value_ ? std::make_unique<T>(*o.value_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(T value) {
    if (value_) {
      *value_ = std::move(value);
    } else {
      value_ = std::make_unique<T>(std::move(value));
    }
    return *this;
  }
  Boxed& operator=(std::nullopt_t) {
    value_.reset();
    return *this;
  }

  bool has_value() const { return value_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  void reset() { value_.reset(); }
  // Dereferencing an empty box is undefined, as for std::optional.
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return value_.get(); }
  const T* operator->() const { return value_.get(); }

  // Equal when both are empty or both hold equal values.
  bool operator==(const Boxed& o) const {
    if (!value_ || !o.value_) return !value_ && !o.value_;
    return *value_ == *o.value_;
  }

 private:
  std::unique_ptr<T> value_;
};

}  // namespace orv
