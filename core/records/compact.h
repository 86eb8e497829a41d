// The compact binary encoding: records as their fields in declaration order,
// with no names, tags or framing.
//
// Unsigned integers are LEB128 varints (u16 up to 3 bytes, u32 up to 5, u64
// and lengths up to 10); bool and option tags are one byte 0 or 1; byte
// strings, texts and sequences are a varint length followed by the items;
// fixed arrays are raw. Writers emit the shortest varints and maps in
// ascending key order, so equal values encode to equal bytes — signatures and
// digests depend on that. Readers accept padded varints within the width's
// byte limit, so round-trip properties are stated on decoded values.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::records {

// CompactError is the reader's failure kind. Callers turn it into their own
// error (a versioned record reports Malformed); it is never shown to users.
enum class CompactError : uint8_t {
  kEndOfInput,      // a read needs more bytes than remain
  kVarintOverflow,  // a varint runs past its width or its last byte is too big
  kBadBool,         // a bool byte other than 0 or 1
  kBadUtf8,         // a text that is not valid UTF-8
  kBadOptionTag,    // an option tag other than 0 or 1
  kInvalidValue,    // well-formed bytes the record refuses (enum index, name rule, exact length)
};

// compact_error_name is the kind's name ("EndOfInput", ...), for test output.
const char* compact_error_name(CompactError e);

template <typename T>
using CompactResult = Result<T, CompactError>;

// CompactWriter appends values to a growable buffer it owns. Writing to memory
// cannot fail. Not thread-safe; one writer per encoding.
class CompactWriter {
 public:
  CompactWriter() = default;
  // CompactWriter(prefix) starts from bytes already in the buffer (a version
  // byte, a signature label).
  explicit CompactWriter(Bytes prefix) : out_(std::move(prefix)) {}
  // measuring is a writer that keeps nothing and only counts: size() is the
  // length the same calls would have written. Encoding a secret record once
  // through it gives the exact size to reserve, so the real encoding never
  // grows its buffer and leaves no partial copy behind in freed memory.
  static CompactWriter measuring() {
    CompactWriter w;
    w.measuring_ = true;
    return w;
  }

  void u8(uint8_t v) { put(v); }
  void u16(uint16_t v) { varint(v); }
  void u32(uint32_t v) { varint(v); }
  void u64(uint64_t v) { varint(v); }
  void length(uint64_t n) { varint(n); }
  void boolean(bool v) { put(v ? 1 : 0); }
  void option_tag(bool present) { put(present ? 1 : 0); }
  void variant(uint32_t index) { varint(index); }
  // fixed writes raw bytes with no length: fixed arrays, signatures, keys.
  void fixed(ByteView bytes) { put(bytes); }
  // bytes writes a byte string: its length, then the bytes.
  void bytes(ByteView bytes) {
    length(bytes.size());
    put(bytes);
  }
  // text writes a UTF-8 text: its byte length, then the bytes. The caller
  // holds valid UTF-8 (every text in a record was checked when it was read or
  // made).
  void text(std::string_view s) { bytes(as_bytes(s)); }

  // data and take are empty for a measuring writer.
  const Bytes& data() const { return out_; }
  size_t size() const { return measuring_ ? counted_ : out_.size(); }
  Bytes take() && { return std::move(out_); }

 private:
  void put(uint8_t v) {
    if (measuring_) {
      ++counted_;
    } else {
      out_.push_back(v);
    }
  }
  void put(ByteView bytes) {
    if (measuring_) {
      counted_ += bytes.size();
    } else {
      append(out_, bytes);
    }
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      put(static_cast<uint8_t>((v & 0x7f) | 0x80));
      v >>= 7;
    }
    put(static_cast<uint8_t>(v));
  }
  Bytes out_;
  bool measuring_ = false;
  size_t counted_ = 0;
};

// CompactReader is a read cursor over bytes it does not own; the bytes must
// outlive the reader and every view it returns. Each read yields the value and
// advances, or fails and leaves the cursor where the failing item began (a
// failed decode is abandoned as a whole, so callers never resume after one).
class CompactReader {
 public:
  explicit CompactReader(ByteView input) : in_(input) {}

  CompactResult<uint8_t> u8();
  CompactResult<uint16_t> u16();
  CompactResult<uint32_t> u32();
  CompactResult<uint64_t> u64();
  CompactResult<uint64_t> length() { return u64(); }
  CompactResult<bool> boolean();
  // option_tag reads the presence byte of an optional value.
  CompactResult<bool> option_tag();
  // variant reads an enumeration index and refuses one at or past count with
  // kInvalidValue.
  CompactResult<uint32_t> variant(uint32_t count);
  // fixed reads exactly n raw bytes, as a view into the input.
  CompactResult<ByteView> fixed(size_t n);
  template <size_t N>
  CompactResult<std::array<uint8_t, N>> fixed_array() {
    auto v = ORV_TRY(fixed(N));
    std::array<uint8_t, N> out;
    std::memcpy(out.data(), v.data(), N);
    return out;
  }
  // bytes_view reads a byte string as a view into the input.
  CompactResult<ByteView> bytes_view();
  CompactResult<Bytes> bytes();
  // text reads a byte string and checks that it is UTF-8.
  CompactResult<std::string> text();

  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  CompactResult<uint64_t> varint(int max_bytes, uint8_t last_limit);
  ByteView in_;
  size_t pos_ = 0;
};

// is_valid_utf8 reports whether bytes are well-formed UTF-8 (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(ByteView bytes);

// ---------------------------------------------------------------------------
// Generic helpers for the value kinds built from others. Item codecs are
// callables: writers take (CompactWriter&, const T&), readers take
// (CompactReader&) and return CompactResult<T>.

// Records expose `void encode(CompactWriter&) const` and
// `static CompactResult<T> decode(CompactReader&)`; these adapters let the
// helpers below take them as item codecs.
template <typename T>
void write_record(CompactWriter& w, const T& v) {
  v.encode(w);
}
template <typename T>
CompactResult<T> read_record(CompactReader& r) {
  return T::decode(r);
}

template <typename T, typename F>
void write_optional(CompactWriter& w, const std::optional<T>& v, F&& item) {
  w.option_tag(v.has_value());
  if (v) item(w, *v);
}
template <typename T>
void write_optional(CompactWriter& w, const std::optional<T>& v) {
  write_optional(w, v, write_record<T>);
}

template <typename F>
auto read_optional(CompactReader& r, F&& item)
    -> CompactResult<std::optional<typename std::invoke_result_t<F, CompactReader&>::value_type>> {
  using T = typename std::invoke_result_t<F, CompactReader&>::value_type;
  bool present = ORV_TRY(r.option_tag());
  if (!present) return std::optional<T>();
  T v = ORV_TRY(item(r));
  return std::optional<T>(std::move(v));
}
template <typename T>
CompactResult<std::optional<T>> read_optional(CompactReader& r) {
  return read_optional(r, read_record<T>);
}

template <typename T, typename F>
void write_sequence(CompactWriter& w, const std::vector<T>& items, F&& item) {
  w.length(items.size());
  for (const auto& v : items) item(w, v);
}
template <typename T>
void write_sequence(CompactWriter& w, const std::vector<T>& items) {
  write_sequence(w, items, write_record<T>);
}

// read_sequence reads a count and then the items. The count is never trusted
// for allocation: the vector reserves at most as many bytes as remain in the
// input, so a huge count over short input fails with kEndOfInput without a
// large allocation. One slot per remaining byte would not do: an item in
// memory can be hundreds of times larger than the one byte it may take on the
// wire. Past the reservation the vector grows with the items actually read.
template <typename F>
auto read_sequence(CompactReader& r, F&& item)
    -> CompactResult<std::vector<typename std::invoke_result_t<F, CompactReader&>::value_type>> {
  using T = typename std::invoke_result_t<F, CompactReader&>::value_type;
  uint64_t count = ORV_TRY(r.length());
  std::vector<T> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(count, r.remaining() / sizeof(T))));
  for (uint64_t i = 0; i < count; ++i) {
    size_t before = r.position();
    T v = ORV_TRY(item(r));
    // An item that consumed nothing would let a forged count spin for ever.
    if (r.position() == before) return Err(CompactError::kInvalidValue);
    out.push_back(std::move(v));
  }
  return out;
}
template <typename T>
CompactResult<std::vector<T>> read_sequence(CompactReader& r) {
  return read_sequence(r, read_record<T>);
}

// write_map writes a std::map (already in ascending key order).
template <typename K, typename V, typename C, typename FK, typename FV>
void write_map(CompactWriter& w, const std::map<K, V, C>& m, FK&& key, FV&& value) {
  w.length(m.size());
  for (const auto& [k, v] : m) {
    key(w, k);
    value(w, v);
  }
}

// read_map reads count entries. A canonical writer never repeats a key; when
// one is repeated anyway the later entry wins. Signed bodies stay safe: their
// check re-encodes the decoded value, which then differs from what was signed.
template <typename FK, typename FV>
auto read_map(CompactReader& r, FK&& key, FV&& value)
    -> CompactResult<std::map<typename std::invoke_result_t<FK, CompactReader&>::value_type,
                              typename std::invoke_result_t<FV, CompactReader&>::value_type>> {
  using K = typename std::invoke_result_t<FK, CompactReader&>::value_type;
  using V = typename std::invoke_result_t<FV, CompactReader&>::value_type;
  uint64_t count = ORV_TRY(r.length());
  std::map<K, V> out;
  for (uint64_t i = 0; i < count; ++i) {
    size_t before = r.position();
    K k = ORV_TRY(key(r));
    V v = ORV_TRY(value(r));
    if (r.position() == before) return Err(CompactError::kInvalidValue);
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return out;
}

template <typename K, typename C, typename FK>
void write_set(CompactWriter& w, const std::set<K, C>& s, FK&& key) {
  w.length(s.size());
  for (const auto& k : s) key(w, k);
}
template <typename FK>
auto read_set(CompactReader& r, FK&& key)
    -> CompactResult<std::set<typename std::invoke_result_t<FK, CompactReader&>::value_type>> {
  using K = typename std::invoke_result_t<FK, CompactReader&>::value_type;
  uint64_t count = ORV_TRY(r.length());
  std::set<K> out;
  for (uint64_t i = 0; i < count; ++i) {
    size_t before = r.position();
    K k = ORV_TRY(key(r));
    if (r.position() == before) return Err(CompactError::kInvalidValue);
    out.insert(std::move(k));
  }
  return out;
}

// Item codecs for the plain kinds, for use with the helpers above.
namespace item {
inline void u8(CompactWriter& w, uint8_t v) { w.u8(v); }
inline void u16(CompactWriter& w, uint16_t v) { w.u16(v); }
inline void u32(CompactWriter& w, uint32_t v) { w.u32(v); }
inline void u64(CompactWriter& w, uint64_t v) { w.u64(v); }
inline void boolean(CompactWriter& w, bool v) { w.boolean(v); }
inline void bytes(CompactWriter& w, const Bytes& v) { w.bytes(v); }
inline void text(CompactWriter& w, const std::string& v) { w.text(v); }
template <size_t N>
void fixed(CompactWriter& w, const std::array<uint8_t, N>& v) {
  w.fixed(v);
}

inline CompactResult<uint8_t> read_u8(CompactReader& r) { return r.u8(); }
inline CompactResult<uint16_t> read_u16(CompactReader& r) { return r.u16(); }
inline CompactResult<uint32_t> read_u32(CompactReader& r) { return r.u32(); }
inline CompactResult<uint64_t> read_u64(CompactReader& r) { return r.u64(); }
inline CompactResult<bool> read_boolean(CompactReader& r) { return r.boolean(); }
inline CompactResult<Bytes> read_bytes(CompactReader& r) { return r.bytes(); }
inline CompactResult<std::string> read_text(CompactReader& r) { return r.text(); }
template <size_t N>
CompactResult<std::array<uint8_t, N>> read_fixed(CompactReader& r) {
  return r.fixed_array<N>();
}
}  // namespace item

// Enumerations with fields are std::variant of one struct per variant, in
// wire order: the alternative's position is the variant index. Each
// alternative has its own encode/decode of the variant's fields.
template <typename V>
void write_variant(CompactWriter& w, const V& v) {
  w.variant(static_cast<uint32_t>(v.index()));
  std::visit([&](const auto& alt) { alt.encode(w); }, v);
}

namespace internal {
template <typename V, size_t I>
CompactResult<void> read_variant_at(CompactReader& r, uint32_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      auto a = A::decode(r);
      if (!a.has_value()) return Err(a.error());
      out.template emplace<I>(std::move(a).value());
      return Ok();
    }
    return read_variant_at<V, I + 1>(r, index, out);
  } else {
    return Err(CompactError::kInvalidValue);
  }
}
}  // namespace internal

// read_variant_into reads the index (one past the last is kInvalidValue) and
// the variant's fields into out; on failure out is left unspecified and the
// caller abandons it with the whole decode.
template <typename V>
CompactResult<void> read_variant_into(CompactReader& r, V& out) {
  uint32_t index = ORV_TRY(r.variant(static_cast<uint32_t>(std::variant_size_v<V>)));
  return internal::read_variant_at<V, 0>(r, index, out);
}

// read_variant is read_variant_into returning the value.
template <typename V>
CompactResult<V> read_variant(CompactReader& r) {
  V out;
  ORV_TRY(read_variant_into(r, out));
  return out;
}

// read_enum reads a field-less enumeration of `count` variants into E.
template <typename E>
CompactResult<E> read_enum(CompactReader& r, uint32_t count) {
  uint32_t index = ORV_TRY(r.variant(count));
  return static_cast<E>(index);
}
template <typename E>
void write_enum(CompactWriter& w, E e) {
  w.variant(static_cast<uint32_t>(e));
}

}  // namespace orv::records

// ORV_CODEC(T) declares a type's compact encoder and decoder (defined next to
// the type) and a defaulted equality. Use inside the struct body.
#define ORV_CODEC(T)                                                                \
  void encode(::orv::records::CompactWriter& w) const;                              \
  static ::orv::records::CompactResult<T> decode(::orv::records::CompactReader& r); \
  bool operator==(const T&) const = default

// ORV_EMPTY_VARIANT(T) defines a variant without fields: its index alone.
#define ORV_EMPTY_VARIANT(T)                                                          \
  struct T {                                                                          \
    void encode(::orv::records::CompactWriter&) const {}                              \
    static ::orv::records::CompactResult<T> decode(::orv::records::CompactReader&) {  \
      return T{};                                                                     \
    }                                                                                 \
    bool operator==(const T&) const = default;                                        \
  }
