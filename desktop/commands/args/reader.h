// Reading a page command's arguments out of an invoke's payload.
//
// The payload is JSON text (an object whose members are the arguments, by
// their camelCase keys) or a raw byte body. Each argument is read by its key
// into its host type; the first one that cannot be read ends the command
// with the argument error text
//
//   invalid args `key` for command `name`: <reader message>
//
// whose reader messages say what was met and what the type takes:
// "invalid type: integer `1`, expected a boolean", "missing field `emoji`",
// "invalid length 2, expected struct StampDto with 3 elements", ...
//
// Records read as objects (members by exact name, others ignored, a member
// given twice refused) or as arrays of their members' values in declaration
// order; plain enumerations as their name or {"name": null}. The payload
// text and the strings of the parsed tree are overwritten with zeros when
// the payload and the reader go: passwords, phrases and codes pass through.
//
// Thread contract: a Payload and an ArgReader belong to one thread at a
// time; nothing here is shared.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/wiped.h"
#include "desktop/json/json.h"

namespace orv::desktop::bridge {

// Payload: what an invoke carries besides the name. Move-only; its bytes
// are wiped on drop.
class Payload {
 public:
  Payload() : Payload(std::string_view("{}")) {}
  // A JSON payload, copied into wiped storage.
  explicit Payload(std::string_view json_text) : text_(json_text) {}
  static Payload raw_bytes(ByteView body) {
    Payload p(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    p.bytes_ = true;
    return p;
  }
  Payload(Payload&&) noexcept = default;
  Payload& operator=(Payload&&) noexcept = default;

  bool is_bytes() const { return bytes_; }
  std::string_view text() const { return text_.view(); }
  // storage is the payload's own buffer, for checks that it reads zero.
  const char* storage() const { return text_.data(); }

 private:
  bool bytes_ = false;
  dto::WipedText text_;
};

// ChannelRef is the page's reference to a channel it opened through the
// shell: a page Channel object's {"__orvaneChannel": id}, or the bare id.
struct ChannelRef {
  uint32_t id = 0;
  bool operator==(const ChannelRef&) const = default;
};

namespace args {

using ReadResult = Result<void, std::string>;

// met is how a value is named in messages: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string met(const json::Value& v);
// wrong_type is "invalid type: <met>, expected <takes>".
ReadResult wrong_type(const json::Value& v, std::string_view takes);

ReadResult read(const json::Value& v, std::string& out);
ReadResult read(const json::Value& v, dto::WipedText& out);
ReadResult read(const json::Value& v, bool& out);
ReadResult read(const json::Value& v, uint32_t& out);
ReadResult read(const json::Value& v, uint64_t& out);
ReadResult read(const json::Value& v, ChannelRef& out);

// read_enum_name matches an enumeration's name (a string, or an object
// whose one member is the name with a null value) against `names`; the
// index is stored in `index`.
ReadResult read_enum_name(const json::Value& v, const std::vector<std::string>& names, size_t& index);

template <typename T>
ReadResult read(const json::Value& v, std::optional<T>& out);
template <typename T, typename A>
ReadResult read(const json::Value& v, std::vector<T, A>& out);
template <dto::DtoRecord T>
ReadResult read(const json::Value& v, T& out);
template <dto::DtoEnum E>
ReadResult read(const json::Value& v, E& out);
template <json::JsonRecord T>
  requires(!dto::DtoRecord<T>)
ReadResult read(const json::Value& v, T& out);

template <typename T>
ReadResult read(const json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  ORV_TRY(read(v, inner));
  out = std::move(inner);
  return {};
}

template <typename T, typename A>
ReadResult read(const json::Value& v, std::vector<T, A>& out) {
  if (v.type != json::Type::kArray) return wrong_type(v, "a sequence");
  out.clear();
  // The element count comes from the parsed array, which holds them all
  // already; reserving does not trust a count read off the input.
  out.reserve(v.items.size());
  for (const json::Value& item : v.items) {
    T element{};
    ORV_TRY(read(item, element));
    out.push_back(std::move(element));
  }
  return {};
}

template <dto::DtoEnum E>
ReadResult read(const json::Value& v, E& out) {
  size_t index = 0;
  ORV_TRY(read_enum_name(v, dto::internal::enum_names<E>(), index));
  out = static_cast<E>(index);
  return {};
}

namespace internal {

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <typename T>
std::string record_takes() {
  return "struct " + std::string(T::kName);
}

template <typename T, typename Tuple, size_t... I>
ReadResult read_object(const json::Value& v, T& out, const Tuple& members, std::index_sequence<I...>) {
  constexpr size_t kCount = sizeof...(I);
  const std::vector<std::string>& keys = dto::internal::keys_of<T>();
  bool seen[kCount > 0 ? kCount : 1] = {};
  // Members are taken in input order, so the first fault met is the one
  // reported, as a streaming reader would.
  for (const json::Member& m : v.members) {
    ReadResult r;
    bool matched = false;
    (([&] {
       if (matched || m.name != keys[I]) return;
       matched = true;
       if (seen[I]) {
         r = Err("duplicate field `" + keys[I] + "`");
         return;
       }
       seen[I] = true;
       r = read(m.value, out.*(std::get<I>(members).ptr));
     }()),
     ...);
    if (!r) return r;
  }
  ReadResult missing;
  (([&] {
     using M = typename dto::MemberType<decltype(std::get<I>(members).ptr)>::type;
     if (!missing || seen[I]) return;
     if constexpr (IsOptional<M>::value) {
       (out.*(std::get<I>(members).ptr)).reset();
     } else {
       missing = Err("missing field `" + keys[I] + "`");
     }
   }()),
   ...);
  return missing;
}

template <typename T, typename Tuple, size_t... I>
ReadResult read_array(const json::Value& v, T& out, const Tuple& members, std::index_sequence<I...>) {
  constexpr size_t kCount = sizeof...(I);
  const size_t given = v.items.size();
  ReadResult r;
  (([&] {
     if (!r) return;
     if (I >= given) {
       r = Err("invalid length " + std::to_string(given) + ", expected " + record_takes<T>() + " with " +
               std::to_string(kCount) + (kCount == 1 ? " element" : " elements"));
       return;
     }
     r = read(v.items[I], out.*(std::get<I>(members).ptr));
   }()),
   ...);
  if (!r) return r;
  if (given > kCount) {
    return Err("invalid length " + std::to_string(given) + ", expected fewer elements in array");
  }
  return {};
}

template <typename T, typename Tuple, size_t... I>
std::vector<std::string> json_keys_of(const Tuple& fields, std::index_sequence<I...>) {
  return {std::string(std::get<I>(fields).name)...};
}

}  // namespace internal

template <json::JsonRecord T>
  requires(!dto::DtoRecord<T>)
ReadResult read(const json::Value& v, T& out) {
  constexpr auto fields = T::json_fields();
  constexpr size_t kCount = std::tuple_size_v<decltype(fields)>;
  if (v.type != json::Type::kObject) return wrong_type(v, "struct " + std::string(T::kJsonName));
  static const std::vector<std::string> keys = internal::json_keys_of<T>(fields, std::make_index_sequence<kCount>{});
  bool seen[kCount] = {};
  ReadResult r;
  for (const json::Member& m : v.members) {
    [&]<size_t... I>(std::index_sequence<I...>) {
      bool matched = false;
      (([&] {
         if (!r || matched || m.name != keys[I]) return;
         matched = true;
         if (seen[I]) {
           r = Err("duplicate field `" + keys[I] + "`");
           return;
         }
         seen[I] = true;
         r = read(m.value, out.*(std::get<I>(fields).member));
       }()),
       ...);
    }(std::make_index_sequence<kCount>{});
    if (!r) return r;
  }
  [&]<size_t... I>(std::index_sequence<I...>) {
    (([&] {
       using M = std::remove_cvref_t<decltype(out.*(std::get<I>(fields).member))>;
       if (!r || seen[I]) return;
       if constexpr (internal::IsOptional<M>::value) {
         (out.*(std::get<I>(fields).member)).reset();
       } else {
         r = Err("missing field `" + keys[I] + "`");
       }
     }()),
     ...);
  }(std::make_index_sequence<kCount>{});
  return r;
}

template <dto::DtoRecord T>
ReadResult read(const json::Value& v, T& out) {
  constexpr auto members = T::dto_members();
  constexpr size_t kCount = std::tuple_size_v<decltype(members)>;
  if (v.type == json::Type::kObject) {
    return internal::read_object(v, out, members, std::make_index_sequence<kCount>{});
  }
  if (v.type == json::Type::kArray) {
    return internal::read_array(v, out, members, std::make_index_sequence<kCount>{});
  }
  return wrong_type(v, internal::record_takes<T>());
}

}  // namespace args

// ArgReader reads one command's arguments out of its payload. The payload
// must outlive the reader. JSON text is parsed once, at the first argument
// read; text that is not JSON fails every argument with the parser's fault.
class ArgReader {
 public:
  ArgReader(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}
  ~ArgReader();
  ArgReader(const ArgReader&) = delete;
  ArgReader& operator=(const ArgReader&) = delete;

  // get reads the argument under `key`. An optional argument that is
  // absent or null is none; anything else absent is the missing-key error.
  template <typename T>
  Result<T, std::string> get(std::string_view key) {
    const json::Value* v = nullptr;
    if (auto found = lookup(key, IsOptionalArg<T>::value); !found) {
      return Err(std::move(found).error());
    } else {
      v = *found;
    }
    T out{};
    if (v == nullptr) return out;  // optional and absent
    auto r = args::read(*v, out);
    if (!r) return Err(prefix(key) + r.error());
    return out;
  }

  std::string_view command() const { return command_; }

 private:
  template <typename T>
  struct IsOptionalArg : std::false_type {};
  template <typename T>
  struct IsOptionalArg<std::optional<T>> : std::true_type {};

  // lookup finds the member under `key` (null for an absent optional one),
  // or fails with the whole argument error text.
  Result<const json::Value*, std::string> lookup(std::string_view key, bool optional);
  std::string prefix(std::string_view key) const;

  std::string command_;
  const Payload& payload_;
  bool parsed_ = false;
  std::optional<json::Value> root_;
  std::string parse_fault_;
};

// wipe_tree overwrites every string of a parsed value (names, texts and
// numbers) with zeros, capacity included.
void wipe_tree(json::Value& v);

}  // namespace orv::desktop::bridge
