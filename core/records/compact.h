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
#include <concepts>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"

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

// ---------------------------------------------------------------------------
// Records declared by their field list. A record whose encoding is its fields
// in order names them once, inside its body:
//
//   struct Pin {
//     Id16 channel{};
//     Id16 message{};
//     ORV_FIELDS(channel, message);
//     ORV_CODEC(Pin);
//   };
//
// and its source file defines both directions from that list with
// ORV_FIELD_CODEC(Pin). Each field's form follows from its type: bool and
// option tags one byte, unsigned integers varints (uint8_t one raw byte),
// an enumeration its variant index, std::string a UTF-8 text, Bytes a byte
// string, a byte array or a SecretArray raw, std::optional a tag and the
// value, vectors, sets and maps a count and the items, std::variant an index
// and the alternative's fields, and any type with encode/decode its own
// codec. An
// enumeration gives its variant count by a function found beside it:
//   constexpr uint32_t compact_enum_count(ChannelKind) { return kChannelKindCount; }
// A field stored in another form than its type's names the form in the list
// (see raw_text, varint_u8). A record whose encoding is not a plain list (a
// tagged union, a field present only under a version, a value checked after
// it is read) keeps its own encode/decode.

namespace fields {

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct is_map : std::false_type {};
template <typename K, typename V, typename C, typename A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <typename T>
struct is_set : std::false_type {};
template <typename K, typename C, typename A>
struct is_set<std::set<K, C, A>> : std::true_type {};
template <typename T>
struct is_variant : std::false_type {};
template <typename... A>
struct is_variant<std::variant<A...>> : std::true_type {};
template <typename T>
struct is_byte_array : std::false_type {};
template <size_t N>
struct is_byte_array<std::array<uint8_t, N>> : std::true_type {};
template <typename T>
struct is_secret_array : std::false_type {};
template <size_t N>
struct is_secret_array<SecretArray<N>> : std::true_type {};

template <typename T>
concept Record = requires(const T& v, CompactWriter& w, CompactReader& r) {
  v.encode(w);
  { T::decode(r) } -> std::same_as<CompactResult<T>>;
};
template <typename T>
concept CountedEnum = std::is_enum_v<T> && requires(T e) {
  { compact_enum_count(e) } -> std::convertible_to<uint32_t>;
};
// A field form: a wrapper naming how one field is stored.
template <typename T>
concept Form = requires {
  typename T::is_field_form;
};

template <typename>
inline constexpr bool kNoForm = false;

template <typename T>
void put(CompactWriter& w, const T& v);
template <typename T>
CompactResult<void> get(CompactReader& r, T& v);

template <typename T>
inline void put(CompactWriter& w, const T& v) {
  if constexpr (Form<T>) {
    v.put(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                       std::is_same_v<T, uint64_t>) {
    w.u64(v);
  } else if constexpr (CountedEnum<T>) {
    w.variant(static_cast<uint32_t>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.text(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bytes(v);
  } else if constexpr (is_byte_array<T>::value || is_secret_array<T>::value) {
    w.fixed(v);
  } else if constexpr (is_optional<T>::value) {
    w.option_tag(v.has_value());
    if (v) put(w, *v);
  } else if constexpr (is_vector<T>::value || is_set<T>::value) {
    w.length(v.size());
    for (const auto& item : v) put(w, item);
  } else if constexpr (is_map<T>::value) {
    w.length(v.size());
    for (const auto& [key, value] : v) {
      put(w, key);
      put(w, value);
    }
  } else if constexpr (is_variant<T>::value) {
    w.variant(static_cast<uint32_t>(v.index()));
    std::visit([&](const auto& alt) { put(w, alt); }, v);
  } else if constexpr (Record<T>) {
    v.encode(w);
  } else {
    static_assert(kNoForm<T>, "this field type has no compact form");
  }
}

// take reads one value of a type that is read whole (a record with its own
// decoder) and moves it into place.
template <typename T>
inline CompactResult<void> take(CompactResult<T>&& got, T& v) {
  if (!got.has_value()) return Err(std::move(got).error());
  v = std::move(got).value();
  return Ok();
}

// get_new reads one item of a container into a fresh value.
template <typename T>
inline CompactResult<void> get_new(CompactReader& r, std::optional<T>& slot) {
  if constexpr (std::is_default_constructible_v<T> && !Record<T>) {
    slot.emplace();
    return get(r, *slot);
  } else {
    auto got = T::decode(r);
    if (!got.has_value()) return Err(std::move(got).error());
    slot.emplace(std::move(got).value());
    return Ok();
  }
}

template <typename V, size_t I>
inline CompactResult<void> get_alternative(CompactReader& r, uint32_t index, V& out) {
  if constexpr (I < std::variant_size_v<V>) {
    if (index == I) {
      using A = std::variant_alternative_t<I, V>;
      if constexpr (Record<A>) {
        auto a = A::decode(r);
        if (!a.has_value()) return Err(a.error());
        out.template emplace<I>(std::move(a).value());
        return Ok();
      } else {
        return get(r, out.template emplace<I>());
      }
    }
    return get_alternative<V, I + 1>(r, index, out);
  } else {
    return Err(CompactError::kInvalidValue);
  }
}

template <typename T>
inline CompactResult<void> get(CompactReader& r, T& v) {
  if constexpr (Form<T>) {
    return v.get(r);
  } else if constexpr (std::is_same_v<T, bool>) {
    return take(r.boolean(), v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return take(r.u8(), v);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return take(r.u16(), v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return take(r.u32(), v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return take(r.u64(), v);
  } else if constexpr (CountedEnum<T>) {
    auto index = r.variant(static_cast<uint32_t>(compact_enum_count(T{})));
    if (!index.has_value()) return Err(index.error());
    v = static_cast<T>(index.value());
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return take(r.text(), v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return take(r.bytes(), v);
  } else if constexpr (is_byte_array<T>::value) {
    auto raw = r.fixed(std::tuple_size_v<T>);
    if (!raw.has_value()) return Err(raw.error());
    std::memcpy(v.data(), raw.value().data(), std::tuple_size_v<T>);
    return Ok();
  } else if constexpr (is_secret_array<T>::value) {
    // Straight from the input into the secret: no other copy is made.
    auto raw = r.fixed(T::kSize);
    if (!raw.has_value()) return Err(raw.error());
    std::memcpy(v.data(), raw.value().data(), T::kSize);
    return Ok();
  } else if constexpr (is_optional<T>::value) {
    auto present = r.option_tag();
    if (!present.has_value()) return Err(present.error());
    if (!present.value()) {
      v.reset();
      return Ok();
    }
    return get_new(r, v);
  } else if constexpr (is_vector<T>::value) {
    // The count is never trusted for allocation (see read_sequence).
    using Item = typename T::value_type;
    auto count = r.length();
    if (!count.has_value()) return Err(count.error());
    v.clear();
    v.reserve(static_cast<size_t>(std::min<uint64_t>(count.value(), r.remaining() / sizeof(Item))));
    std::optional<Item> item;
    for (uint64_t i = 0; i < count.value(); ++i) {
      size_t before = r.position();
      auto got = get_new(r, item);
      if (!got.has_value()) return got;
      if (r.position() == before) return Err(CompactError::kInvalidValue);
      v.push_back(std::move(*item));
    }
    return Ok();
  } else if constexpr (is_set<T>::value) {
    using Key = typename T::key_type;
    auto count = r.length();
    if (!count.has_value()) return Err(count.error());
    v.clear();
    std::optional<Key> key;
    for (uint64_t i = 0; i < count.value(); ++i) {
      size_t before = r.position();
      auto got = get_new(r, key);
      if (!got.has_value()) return got;
      if (r.position() == before) return Err(CompactError::kInvalidValue);
      v.insert(std::move(*key));
    }
    return Ok();
  } else if constexpr (is_map<T>::value) {
    // A repeated key: the later entry wins (see read_map).
    using Key = typename T::key_type;
    using Value = typename T::mapped_type;
    auto count = r.length();
    if (!count.has_value()) return Err(count.error());
    v.clear();
    std::optional<Key> key;
    std::optional<Value> value;
    for (uint64_t i = 0; i < count.value(); ++i) {
      size_t before = r.position();
      auto got_key = get_new(r, key);
      if (!got_key.has_value()) return got_key;
      auto got_value = get_new(r, value);
      if (!got_value.has_value()) return got_value;
      if (r.position() == before) return Err(CompactError::kInvalidValue);
      v.insert_or_assign(std::move(*key), std::move(*value));
    }
    return Ok();
  } else if constexpr (is_variant<T>::value) {
    auto index = r.variant(static_cast<uint32_t>(std::variant_size_v<T>));
    if (!index.has_value()) return Err(index.error());
    return get_alternative<T, 0>(r, index.value(), v);
  } else if constexpr (Record<T>) {
    return take(T::decode(r), v);
  } else {
    static_assert(kNoForm<T>, "this field type has no compact form");
  }
}

// list holds a record's fields as references (and forms by value), in order.
template <typename... F>
auto list(F&&... f) {
  return std::tuple<F...>(std::forward<F>(f)...);
}

template <typename Tuple>
inline void put_all(CompactWriter& w, const Tuple& t) {
  std::apply([&](const auto&... f) { (put(w, f), ...); }, t);
}

template <typename Tuple>
inline CompactResult<void> get_all(CompactReader& r, Tuple&& t) {
  CompactResult<void> status;
  std::apply([&](auto&... f) { ((status = get(r, f), status.has_value()) && ...); }, t);
  return status;
}

}  // namespace fields

// write_fields / read_fields run a field list as part of a hand-written
// codec (a record that adds a check or a tag of its own around its fields).
template <typename Tuple>
void write_fields(CompactWriter& w, const Tuple& t) {
  fields::put_all(w, t);
}
template <typename Tuple>
CompactResult<void> read_fields(CompactReader& r, Tuple&& t) {
  return fields::get_all(r, std::forward<Tuple>(t));
}

// raw_text(s) is a text stored as a plain byte string, read back without the
// UTF-8 check.
struct RawText {
  using is_field_form = void;
  std::string* s;
  const std::string* c;
  void put(CompactWriter& w) const { w.bytes(as_bytes(*c)); }
  CompactResult<void> get(CompactReader& r) const {
    auto v = r.bytes_view();
    if (!v.has_value()) return Err(v.error());
    s->assign(reinterpret_cast<const char*>(v.value().data()), v.value().size());
    return Ok();
  }
};
inline RawText raw_text(std::string& s) { return {&s, &s}; }
inline RawText raw_text(const std::string& s) { return {nullptr, &s}; }

// varint_u8(v) is a one-byte value stored as a varint.
struct VarintU8 {
  using is_field_form = void;
  uint8_t* v;
  const uint8_t* c;
  void put(CompactWriter& w) const { w.u32(*c); }
  CompactResult<void> get(CompactReader& r) const {
    auto x = r.u32();
    if (!x.has_value()) return Err(x.error());
    if (x.value() > 0xff) return Err(CompactError::kInvalidValue);
    *v = static_cast<uint8_t>(x.value());
    return Ok();
  }
};
inline VarintU8 varint_u8(uint8_t& v) { return {&v, &v}; }
inline VarintU8 varint_u8(const uint8_t& v) { return {nullptr, &v}; }

namespace internal {

// FieldList is a field list's text split at its top-level commas.
template <size_t N>
struct FieldList {
  std::array<std::string_view, N> entries{};
  size_t count = 0;  // entries found; only the first N are kept
};

template <size_t N>
constexpr FieldList<N> split_field_list(std::string_view text) {
  FieldList<N> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  size_t depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    const char c = end ? ',' : text[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
    if (c != ',' || (depth > 0 && !end)) continue;
    size_t b = start;
    size_t e = i;
    while (b < e && blank(text[b])) ++b;
    while (e > b && blank(text[e - 1])) --e;
    // An empty list has no entries rather than one empty one.
    if (!(end && out.count == 0 && b == e)) {
      if (out.count < N) out.entries[out.count] = text.substr(b, e - b);
      ++out.count;
    }
    start = i + 1;
  }
  return out;
}

}  // namespace internal

// field_names<T>() is T's ORV_FIELDS list as written, one entry per field in
// encoding order, blanks around each entry removed: a plain field's entry is
// its member name, a field form's is the form as written ("raw_text(name)").
// An area that shows a record field by field (the page's description of it)
// takes the names from here, so that the fields stay listed once.
template <typename T>
  requires requires { typename T::compact_fields_declared; }
constexpr std::array<std::string_view,
                     std::tuple_size_v<decltype(std::declval<const T&>().fields())>>
field_names() {
  constexpr size_t kCount = std::tuple_size_v<decltype(std::declval<const T&>().fields())>;
  constexpr internal::FieldList<kCount> list =
      internal::split_field_list<kCount>(T::field_list_text());
  static_assert(list.count == kCount, "the field list text splits into one entry per field");
  return list.entries;
}

}  // namespace orv::records

// ORV_FIELDS(a, b, ...) lists a record's fields in encoding order. Use inside
// the struct body, with ORV_CODEC or ORV_RECORD, and define the codec with
// ORV_FIELD_CODEC in the source file. The list is also kept as written, for
// field_names.
#define ORV_FIELDS(...)                                                        \
  auto fields() { return ::orv::records::fields::list(__VA_ARGS__); }          \
  auto fields() const { return ::orv::records::fields::list(__VA_ARGS__); }    \
  static constexpr std::string_view field_list_text() { return #__VA_ARGS__; } \
  using compact_fields_declared = void

// ORV_FIELD_CODEC(T) defines T's encode and decode from its field list.
#define ORV_FIELD_CODEC(T)                                                       \
  void T::encode(::orv::records::CompactWriter& w) const {                       \
    ::orv::records::fields::put_all(w, fields());                                \
  }                                                                              \
  ::orv::records::CompactResult<T> T::decode(::orv::records::CompactReader& r) { \
    T x;                                                                         \
    ORV_TRY(::orv::records::fields::get_all(r, x.fields()));                     \
    return x;                                                                    \
  }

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
