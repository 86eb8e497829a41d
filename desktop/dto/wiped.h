// Wiping containers for the two page values that spell a secret: the
// recovery phrase's words and the pairing code. Their bytes, their spare
// capacity and the storage of the word list are overwritten with zeros
// before the memory goes back to the allocator, on drop and on growth.
//
// They are never written through the general JSON writer (whose growing
// text would keep unwiped copies); write_secret_reply writes a record that
// holds them into a WipedText.
//
// Thread contract: plain values; one thread at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/secret.h"

namespace orv::desktop::dto {

// WipingAllocator wipes every block it hands back.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// WipedText is text that is zeroed on drop and on move, whether it lives in
// the string's inline buffer or on the heap.
class WipedText {
 public:
  WipedText() = default;
  explicit WipedText(std::string_view text) : s_(text.data(), text.size()) {}
  ~WipedText() { wipe(); }
  WipedText(WipedText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  WipedText& operator=(WipedText&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

  std::string_view view() const { return {s_.data(), s_.size()}; }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  void reserve(size_t n) { make_room(n > s_.size() ? n - s_.size() : 0); }
  void append(std::string_view more) {
    make_room(more.size());
    s_.append(more.data(), more.size());
  }
  void push_back(char ch) {
    make_room(1);
    s_.push_back(ch);
  }

 private:
  // make_room grows the text by hand: a string that outgrows its inline
  // buffer would leave part of the old bytes there, unwiped.
  void make_room(size_t extra) {
    if (s_.size() + extra <= s_.capacity()) return;
    WipingString bigger;
    bigger.reserve(std::max(s_.capacity() * 2, s_.size() + extra));
    bigger.append(s_);
    wipe();
    s_ = std::move(bigger);
  }
  void wipe() noexcept {
    secure_wipe(s_.data(), s_.capacity() + 1);
    s_.clear();
  }
  WipingString s_;
};

// WipedWords is a list of words whose storage is reserved once, so no word
// is ever copied by a reallocation.
class WipedWords {
 public:
  WipedWords() = default;
  explicit WipedWords(size_t capacity) { words_.reserve(capacity); }
  WipedWords(WipedWords&&) noexcept = default;
  WipedWords& operator=(WipedWords&&) noexcept = default;
  WipedWords(const WipedWords&) = delete;
  WipedWords& operator=(const WipedWords&) = delete;

  // add places one word in the reserved storage; false when it is full.
  bool add(std::string_view word) {
    if (words_.size() == words_.capacity()) return false;
    words_.emplace_back(word);
    return true;
  }
  size_t size() const { return words_.size(); }
  const WipedText& operator[](size_t i) const { return words_[i]; }
  auto begin() const { return words_.begin(); }
  auto end() const { return words_.end(); }
  // storage is the list's own block (for checks that it is wiped).
  const void* storage() const { return words_.data(); }

 private:
  std::vector<WipedText, WipingAllocator<WipedText>> words_;
};

// split_white_space splits text at every run of Unicode White_Space, empty
// pieces dropped, each word copied into wiped storage in order. Bytes that
// are not UTF-8 stay part of their word.
WipedWords split_white_space(std::string_view text);

// append_json_string writes text as a JSON string into a wiped buffer, with
// the JSON writer's escapes (quote, backslash, control characters, U+2028
// and U+2029; bytes that are not UTF-8 become U+FFFD).
void append_json_string(WipedText& out, std::string_view text);

}  // namespace orv::desktop::dto
