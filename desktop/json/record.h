// Records whose JSON members are listed once.
//
// A record type declares its JSON name and its members, in declaration
// order, in one place:
//
//   struct SfuConfig {
//     std::string addr;
//     std::string cert_der_b64;
//     static constexpr std::string_view kJsonName = "SfuConfig";
//     static constexpr auto json_fields() {
//       return std::make_tuple(json::field("addr", &SfuConfig::addr),
//                              json::field("certDerB64", &SfuConfig::cert_der_b64));
//     }
//   };
//
// and write_json / read_json derive the writer and the reader from that one
// list, so a member added to one side and not the other cannot happen.
//
// Writing puts every member in list order, an absent optional as null.
// Reading requires every member that is not optional (a missing one is a
// fault naming it), takes an optional member that is absent or null as
// none, refuses a member given twice (naming it, at the second one), skips
// members with any other name at any depth, and refuses a value of the
// wrong JSON type; a record of the wrong type reads "expected struct
// <name>". Every fault carries the position of the value at fault (the
// object's own position for a missing member).
//
// Other value types take part by overloading write_json(Writer&, const T&)
// and read_json(const Value&, T&) in their own namespace.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/base/result.h"
#include "desktop/json/json.h"
#include "desktop/json/writer.h"

namespace orv::desktop::json {

template <typename Rec, typename M>
struct Field {
  std::string_view name;
  M Rec::*member;
};

template <typename Rec, typename M>
constexpr Field<Rec, M> field(std::string_view name, M Rec::*member) {
  return Field<Rec, M>{name, member};
}

template <typename T>
concept JsonRecord = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

using ReadResult = Result<void, ParseError>;

// found_text names a value's type for messages: "a string", "an object".
// type_fault is "expected <expected>, found <found_text>" at the value.
std::string found_text(const Value& v);
ReadResult type_fault(const Value& v, std::string_view expected);

inline void write_json(Writer& w, const std::string& s) { w.string(s); }
inline void write_json(Writer& w, std::string_view s) { w.string(s); }
inline void write_json(Writer& w, bool b) { w.boolean(b); }
inline void write_json(Writer& w, uint32_t n) { w.number(n); }
inline void write_json(Writer& w, uint64_t n) { w.number(n); }

ReadResult read_json(const Value& v, std::string& out);
ReadResult read_json(const Value& v, bool& out);
ReadResult read_json(const Value& v, uint32_t& out);

template <JsonRecord T>
void write_json(Writer& w, const T& rec);
template <typename T>
void write_json(Writer& w, const std::optional<T>& opt);
template <JsonRecord T>
ReadResult read_json(const Value& v, T& out);
template <typename T>
ReadResult read_json(const Value& v, std::optional<T>& out);

template <typename T>
void write_json(Writer& w, const std::optional<T>& opt) {
  if (opt) {
    write_json(w, *opt);
  } else {
    w.null();
  }
}

template <JsonRecord T>
void write_json(Writer& w, const T& rec) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name), write_json(w, rec.*(f.member))), ...);
      },
      T::json_fields());
  w.end_object();
}

template <typename T>
ReadResult read_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  ReadResult r = read_json(v, inner);
  if (!r) return r;
  out = std::move(inner);
  return {};
}

namespace internal {

template <typename M>
struct IsOptional : std::false_type {};
template <typename M>
struct IsOptional<std::optional<M>> : std::true_type {};

template <typename Rec, typename M>
ReadResult read_field(const Value& obj, const Field<Rec, M>& f, Rec& out) {
  const Member* first = nullptr;
  for (const Member& m : obj.members) {
    if (m.name != f.name) continue;
    if (first != nullptr) {
      return Err(ParseError{"member `" + std::string(f.name) + "` given twice", m.pos});
    }
    first = &m;
  }
  if (first == nullptr) {
    if constexpr (IsOptional<M>::value) {
      (out.*(f.member)).reset();
      return {};
    } else {
      return Err(ParseError{"missing member `" + std::string(f.name) + "`", obj.pos});
    }
  }
  return read_json(first->value, out.*(f.member));
}

}  // namespace internal

template <JsonRecord T>
ReadResult read_json(const Value& v, T& out) {
  if (!v.is_object()) return type_fault(v, "struct " + std::string(T::kJsonName));
  ReadResult r;
  std::apply(
      [&](const auto&... f) {
        // Members are read in list order; the first fault wins.
        ((r.has_value() ? (void)(r = internal::read_field(v, f, out)) : (void)0), ...);
      },
      T::json_fields());
  return r;
}

// to_json writes a value in the compact form.
template <typename T>
std::string to_json(const T& value) {
  Writer w;
  write_json(w, value);
  return w.take();
}

// from_json parses text and reads one T from it.
template <typename T>
Result<T, ParseError> from_json(ByteView text) {
  auto parsed = parse(text);
  if (!parsed) return Err(std::move(parsed).error());
  T out{};
  auto r = read_json(*parsed, out);
  if (!r) return Err(std::move(r).error());
  return out;
}

}  // namespace orv::desktop::json
