// Page records declared once: the description published to the page and the
// JSON writer both come from one member list, so the order and the names of
// what is published and of what is sent cannot drift apart.
//
// A record with named fields declares, inside its struct:
//
//   struct GroupDto {
//     static constexpr td::source_location kDeclared = td::source_location::current();
//     static constexpr std::string_view kName = "GroupDto";
//     static constexpr std::string_view kModule = "orvane_desktop_lib::dto::rooms";
//     static constexpr std::string_view kDoc = " A group direct message ...";
//     std::string room;
//     ...
//     static constexpr auto dto_members() {
//       return std::make_tuple(dto::member("room", &GroupDto::room), ...);
//     }
//   };
//
// A record that a lower library already lists with ORV_FIELDS, and that the
// page receives unchanged, is not typed again: a FieldsDecl specialisation
// names it for the page and the member list comes from its ORV_FIELDS.
//
// Host names are snake_case; the JSON member is their camelCase form. Doc
// texts are stored as the comment lines would be: each line begins with the
// blank that follows the comment marker, lines joined by "\n ".
//
// An enumeration whose variants carry no fields is a C++ enum with an
// EnumDecl specialisation listing its variants in value order; it travels
// as the bare camelCase string. An enumeration with a variant that has
// fields is a struct holding `std::variant<...> value`, each alternative a
// struct with kVariant, kDoc and dto_members(); it travels as one object
// whose first member "type" holds the camelCase variant name.
//
// Field types: std::string (text), bool, uint32_t, uint64_t, std::optional
// (the nullable mark; JSON null when empty, never left out), std::vector
// (the list wrapper), std::unique_ptr (the box wrapper; the page sees the
// element), another declared record (a type reference), and the wiping
// containers of wiped.h (the type-override mark).
//
// Writers never fail and never throw: every value has a JSON form, and the
// JSON writer replaces bytes that are not UTF-8 and escapes U+2028/2029.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/compact.h"
#include "core/records/names.h"
#include "desktop/dto/wiped.h"
#include "desktop/json/record.h"
#include "desktop/json/writer.h"
#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::dto {

namespace td = typedesc;
using records::Id16;
using records::Key32;

template <typename Rec, typename M>
struct Member {
  std::string_view host;
  M Rec::*ptr;
  std::string_view doc;
};

template <typename Rec, typename M>
constexpr Member<Rec, M> member(std::string_view host, M Rec::*ptr, std::string_view doc = {}) {
  return Member<Rec, M>{host, ptr, doc};
}

// VariantDecl names one variant of a plain enumeration.
struct VariantDecl {
  std::string_view host;
  std::string_view doc;
};

// EnumDecl<E> is specialised for each plain enumeration: kName, kModule,
// kDoc, kDeclared and `variants`, indexed by the enum's value.
template <typename E>
struct EnumDecl;

template <typename T>
concept DtoRecord = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
  { T::kModule } -> std::convertible_to<std::string_view>;
  T::dto_members();
};

template <typename T>
concept DtoVariantAlt = requires {
  { T::kVariant } -> std::convertible_to<std::string_view>;
  T::dto_members();
};

template <typename T>
concept DtoTagged = requires(const T& t) {
  { T::kName } -> std::convertible_to<std::string_view>;
  { T::kModule } -> std::convertible_to<std::string_view>;
  t.value.index();
};

template <typename E>
concept DtoEnum = std::is_enum_v<E> && requires { EnumDecl<E>::variants; };

// ExternalDecl<T> describes a record whose JSON members another area lists
// with json_fields() (the configuration, the page error): its name, module
// path, doc text, declaration place and one doc text per member, in member
// order. Host names are the snake_case form of the JSON names.
template <typename T>
struct ExternalDecl;

template <typename T>
concept DtoExternal = json::JsonRecord<T> && requires { ExternalDecl<T>::kName; };

// FieldsDecl<T> describes a record that a lower library lists once with
// ORV_FIELDS and that the page receives as it is (the relay's statistics):
// the page sees its fields in that list's order, under their member names.
// This adds the page name, module path, doc text and declaration place of
// the record, and in `field_docs` the doc text of each field that has one,
// by member name.
template <typename T>
struct FieldsDecl;

// FieldDoc is one field's doc text in a FieldsDecl.
struct FieldDoc {
  std::string_view host;
  std::string_view doc;
};

template <typename T>
concept DtoFields = requires {
  typename T::compact_fields_declared;
  { FieldsDecl<T>::kName } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept Declared = DtoRecord<T> || DtoTagged<T> || DtoEnum<T> || DtoExternal<T> || DtoFields<T>;

template <typename T>
struct Codec;

// MemberType<M Rec::*>::type is M.
template <typename M>
struct MemberType;
template <typename Rec, typename M>
struct MemberType<M Rec::*> {
  using type = M;
};

// ---- describing -------------------------------------------------------

namespace internal {

template <typename Tuple, typename F, size_t... I>
td::DescribeResult<void> each_until_error(const Tuple& t, F&& f, std::index_sequence<I...>) {
  td::DescribeResult<void> r;
  ((r.has_value() ? (void)(r = f(std::get<I>(t))) : (void)0), ...);
  return r;
}

template <typename Tuple, typename F>
td::DescribeResult<void> each_until_error(const Tuple& t, F&& f) {
  return each_until_error(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// describe_members runs steps 2.1 to 2.5 of the record builder for each
// member: its field description, its type described inside a new, empty
// type-argument context that is closed again on every path.
template <typename FieldType>
td::DescribeResult<td::Field> describe_field(td::TypeCollection& c, std::string_view host,
                                             std::string_view doc) {
  td::Field f;
  f.host_name = std::string(host);
  f.doc = std::string(doc);
  f.nullable = Codec<FieldType>::kNullable;
  f.type_override = Codec<FieldType>::kTypeOverride;
  td::ContextScope scope(c, {});
  f.type = ORV_TRY(Codec<FieldType>::describe(c));
  return f;
}

template <typename Tuple>
td::DescribeResult<std::vector<td::Field>> describe_members(td::TypeCollection& c, const Tuple& members) {
  std::vector<td::Field> fields;
  td::DescribeResult<void> r = each_until_error(members, [&](const auto& m) -> td::DescribeResult<void> {
    using FieldType = typename MemberType<decltype(m.ptr)>::type;
    fields.push_back(ORV_TRY(describe_field<FieldType>(c, m.host, m.doc)));
    return Ok();
  });
  if (!r.has_value()) return Err(std::move(r).error());
  return fields;
}

// The fields of a FieldsDecl record: the type of each, as its ORV_FIELDS
// list holds it.
template <typename T>
using FieldRefs = decltype(std::declval<const T&>().fields());
template <typename T, size_t I>
using FieldAt = std::remove_cvref_t<std::tuple_element_t<I, FieldRefs<T>>>;

constexpr bool is_member_name(std::string_view s) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (s.empty() || !letter(s[0])) return false;
  for (char c : s) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// fields_declared_once holds when every entry of T's field list is a plain
// member (a field form would give the page a name that is no field's) and
// every doc text names one of them, once.
template <typename T>
constexpr bool fields_declared_once() {
  constexpr auto names = records::field_names<T>();
  for (std::string_view n : names) {
    if (!is_member_name(n)) return false;
  }
  for (size_t i = 0; i < std::size(FieldsDecl<T>::field_docs); ++i) {
    const std::string_view host = FieldsDecl<T>::field_docs[i].host;
    size_t found = 0;
    for (std::string_view n : names) found += n == host ? 1 : 0;
    for (size_t j = 0; j < i; ++j) found += FieldsDecl<T>::field_docs[j].host == host ? 1 : 0;
    if (found != 1) return false;
  }
  return true;
}

template <typename T>
constexpr auto checked_field_names() {
  static_assert(
      fields_declared_once<T>(),
      "a FieldsDecl record lists plain members only, and each doc text names one field once");
  return records::field_names<T>();
}

template <typename T>
constexpr std::string_view field_doc(std::string_view host) {
  for (const FieldDoc& d : FieldsDecl<T>::field_docs) {
    if (d.host == host) return d.doc;
  }
  return {};
}

template <typename T, size_t... I>
td::DescribeResult<std::vector<td::Field>> describe_fields(td::TypeCollection& c,
                                                           std::index_sequence<I...>) {
  constexpr auto names = checked_field_names<T>();
  std::vector<td::Field> out;
  td::DescribeResult<void> r;
  auto one = [&](auto index) {
    if (!r.has_value()) return;
    constexpr size_t kAt = decltype(index)::value;
    auto f = describe_field<FieldAt<T, kAt>>(c, names[kAt], field_doc<T>(names[kAt]));
    if (!f.has_value()) {
      r = Err(std::move(f).error());
      return;
    }
    out.push_back(std::move(f).value());
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (!r.has_value()) return Err(std::move(r).error());
  return out;
}

td::ContainerMarks camel_case_marks(bool tagged);
std::vector<std::string> json_keys(const std::vector<std::string_view>& hosts);
std::vector<std::string> json_names(const std::vector<std::string_view>& hosts);

template <typename Tuple, size_t... I>
std::vector<std::string_view> hosts_of(const Tuple& t, std::index_sequence<I...>) {
  return {std::get<I>(t).host...};
}

template <typename T>
const std::vector<std::string>& keys_of() {
  static const std::vector<std::string> keys = [] {
    constexpr auto members = T::dto_members();
    return json_keys(hosts_of(members, std::make_index_sequence<std::tuple_size_v<decltype(members)>>{}));
  }();
  return keys;
}

template <DtoFields T>
const std::vector<std::string>& field_keys_of() {
  static const std::vector<std::string> keys = [] {
    constexpr auto names = checked_field_names<T>();
    return json_keys(std::vector<std::string_view>(names.begin(), names.end()));
  }();
  return keys;
}

}  // namespace internal

template <DtoRecord T>
td::DescribeResult<td::Shape> define(td::TypeCollection& c) {
  td::Shape s;
  s.kind = td::Shape::Kind::kRecord;
  s.fields = ORV_TRY(internal::describe_members(c, T::dto_members()));
  s.marks = internal::camel_case_marks(false);
  return s;
}

template <DtoFields T>
td::DescribeResult<td::Shape> define(td::TypeCollection& c) {
  td::Shape s;
  s.kind = td::Shape::Kind::kRecord;
  s.fields = ORV_TRY(internal::describe_fields<T>(
      c, std::make_index_sequence<std::tuple_size_v<internal::FieldRefs<T>>>{}));
  s.marks = internal::camel_case_marks(false);
  return s;
}

template <DtoEnum E>
td::DescribeResult<td::Shape> define(td::TypeCollection&) {
  td::Shape s;
  s.kind = td::Shape::Kind::kEnumeration;
  for (const VariantDecl& v : EnumDecl<E>::variants) {
    td::Variant var;
    var.host_name = std::string(v.host);
    var.doc = std::string(v.doc);
    s.variants.push_back(std::move(var));
  }
  s.marks = internal::camel_case_marks(false);
  return s;
}

namespace internal {

template <typename Alt>
td::DescribeResult<td::Variant> define_variant(td::TypeCollection& c) {
  td::Variant var;
  var.host_name = std::string(Alt::kVariant);
  var.doc = std::string(Alt::kDoc);
  var.has_fields = std::tuple_size_v<decltype(Alt::dto_members())> > 0;
  var.fields = ORV_TRY(describe_members(c, Alt::dto_members()));
  return var;
}

template <typename V>
struct Alternatives;
template <typename... A>
struct Alternatives<std::variant<A...>> {
  static td::DescribeResult<std::vector<td::Variant>> define(td::TypeCollection& c) {
    std::vector<td::Variant> out;
    td::DescribeResult<void> r;
    auto one = [&](auto tag) {
      using Alt = typename decltype(tag)::type;
      if (!r.has_value()) return;
      auto v = define_variant<Alt>(c);
      if (!v.has_value()) {
        r = Err(std::move(v).error());
        return;
      }
      out.push_back(std::move(v).value());
    };
    (one(std::type_identity<A>{}), ...);
    if (!r.has_value()) return Err(std::move(r).error());
    return out;
  }
  static constexpr bool kAnyFields = ((std::tuple_size_v<decltype(A::dto_members())> > 0) || ...);
};

}  // namespace internal

template <DtoTagged T>
td::DescribeResult<td::Shape> define(td::TypeCollection& c) {
  using Alts = internal::Alternatives<decltype(T::value)>;
  td::Shape s;
  s.kind = td::Shape::Kind::kEnumeration;
  s.variants = ORV_TRY(Alts::define(c));
  s.marks = internal::camel_case_marks(Alts::kAnyFields);
  return s;
}

// DeclInfo reads a declared type's name, module path, doc text and
// declaration place: from the record itself, or from the declaration that
// names it for the page.
template <typename Decl>
struct DeclFrom {
  static constexpr std::string_view name() { return Decl::kName; }
  static constexpr std::string_view module() { return Decl::kModule; }
  static constexpr std::string_view doc() { return Decl::kDoc; }
  static constexpr td::source_location declared() { return Decl::kDeclared; }
};
template <typename T>
struct DeclInfo : DeclFrom<T> {};
template <DtoEnum E>
struct DeclInfo<E> : DeclFrom<EnumDecl<E>> {};
template <DtoFields T>
struct DeclInfo<T> : DeclFrom<FieldsDecl<T>> {};
template <DtoExternal T>
struct DeclInfo<T> : DeclFrom<ExternalDecl<T>> {};

namespace internal {

std::string snake_case(std::string_view json_name);

template <typename T, typename Tuple, size_t... I>
td::DescribeResult<std::vector<td::Field>> describe_external(td::TypeCollection& c, const Tuple& fields,
                                                             std::index_sequence<I...>) {
  static_assert(std::size(ExternalDecl<T>::member_docs) == sizeof...(I), "one doc text per member");
  std::vector<td::Field> out;
  td::DescribeResult<void> r;
  auto one = [&](size_t index, const auto& f) {
    if (!r.has_value()) return;
    using M = typename MemberType<decltype(f.member)>::type;
    td::Field field;
    field.host_name = snake_case(f.name);
    field.doc = std::string(ExternalDecl<T>::member_docs[index]);
    field.nullable = Codec<M>::kNullable;
    field.type_override = Codec<M>::kTypeOverride;
    td::ContextScope scope(c, {});
    auto t = Codec<M>::describe(c);
    if (!t.has_value()) {
      r = Err(std::move(t).error());
      return;
    }
    field.type = std::move(t).value();
    out.push_back(std::move(field));
  };
  (one(I, std::get<I>(fields)), ...);
  if (!r.has_value()) return Err(std::move(r).error());
  return out;
}

}  // namespace internal

template <DtoExternal T>
td::DescribeResult<td::Shape> define(td::TypeCollection& c) {
  constexpr auto fields = T::json_fields();
  td::Shape s;
  s.kind = td::Shape::Kind::kRecord;
  s.fields = ORV_TRY(internal::describe_external<T>(
      c, fields, std::make_index_sequence<std::tuple_size_v<decltype(fields)>>{}));
  s.marks = internal::camel_case_marks(false);
  return s;
}

template <typename T>
std::string type_id_of() {
  return std::string(DeclInfo<T>::module()) + "::" + std::string(DeclInfo<T>::name());
}

// registration_pair is the record's pair for register-or-refer. No page
// record is ever asked for in place, so its inline callback yields the
// type reference.
template <typename T>
td::RegistrationPair registration_pair() {
  td::RegistrationPair pair;
  pair.fill = [](td::TypeCollection& c, td::Description& d) -> td::DescribeResult<void> {
    d.name = std::string(DeclInfo<T>::name());
    d.module_path = std::string(DeclInfo<T>::module());
    d.doc = std::string(DeclInfo<T>::doc());
    d.shape = ORV_TRY(define<T>(c));
    return Ok();
  };
  pair.inline_shape = [](td::TypeCollection&) -> td::DescribeResult<td::DataType> {
    return td::DataType::reference(type_id_of<T>());
  };
  return pair;
}

// plain_reference registers T once and yields a type reference to it.
template <typename T>
td::DescribeResult<td::DataType> plain_reference(td::TypeCollection& c) {
  td::Mention m;
  m.type_id = type_id_of<T>();
  m.location = td::SourceLocation::from(DeclInfo<T>::declared());
  return c.register_or_refer(m, registration_pair<T>());
}

template <typename T>
td::RecordRef record_ref() {
  return td::RecordRef{type_id_of<T>(), [](td::TypeCollection& c) { return plain_reference<T>(c); }};
}

// ---- writing ----------------------------------------------------------

namespace internal {

template <typename T>
const std::vector<std::string>& enum_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string_view> hosts;
    for (const VariantDecl& v : EnumDecl<T>::variants) hosts.push_back(v.host);
    return json_names(hosts);
  }();
  return names;
}

template <typename Alt>
const std::string& variant_name() {
  static const std::string name = json_names({Alt::kVariant})[0];
  return name;
}

template <typename T, typename Tuple, size_t... I>
void write_members(json::Writer& w, const T& rec, const Tuple& members, const std::vector<std::string>& keys,
                   std::index_sequence<I...>) {
  ((w.key(keys[I]), Codec<typename MemberType<decltype(std::get<I>(members).ptr)>::type>::write(
                        w, rec.*(std::get<I>(members).ptr))),
   ...);
}

template <typename Tuple, size_t... I>
void write_listed_fields(json::Writer& w, const Tuple& fields, const std::vector<std::string>& keys,
                         std::index_sequence<I...>) {
  ((w.key(keys[I]),
    Codec<std::remove_cvref_t<std::tuple_element_t<I, Tuple>>>::write(w, std::get<I>(fields))),
   ...);
}

}  // namespace internal

template <typename T>
void write_value(json::Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// to_page_json writes one value as compact JSON.
template <typename T>
std::string to_page_json(const T& value) {
  json::Writer w;
  write_value(w, value);
  return w.take();
}

// ---- codecs -------------------------------------------------------------

template <typename T>
struct CodecBase {
  static constexpr bool kNullable = false;
  static constexpr bool kTypeOverride = false;
};

template <>
struct Codec<std::string> : CodecBase<std::string> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection&) {
    return td::DataType::prim(td::Primitive::kString);
  }
  static void write(json::Writer& w, const std::string& v) { w.string(v); }
  static td::ElementRef element() { return td::ElementRef::text(); }
};

template <>
struct Codec<bool> : CodecBase<bool> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection&) {
    return td::DataType::prim(td::Primitive::kBool);
  }
  static void write(json::Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<uint32_t> : CodecBase<uint32_t> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection&) {
    return td::DataType::prim(td::Primitive::kU32);
  }
  static void write(json::Writer& w, uint32_t v) { w.number(static_cast<uint64_t>(v)); }
};

template <>
struct Codec<uint64_t> : CodecBase<uint64_t> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection&) {
    return td::DataType::prim(td::Primitive::kU64);
  }
  static void write(json::Writer& w, uint64_t v) { w.number(v); }
};

template <DtoRecord T>
struct Codec<T> : CodecBase<T> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) { return plain_reference<T>(c); }
  static td::ElementRef element() { return td::ElementRef::of(record_ref<T>()); }
  static void write(json::Writer& w, const T& rec) {
    constexpr auto members = T::dto_members();
    w.begin_object();
    internal::write_members(w, rec, members, internal::keys_of<T>(),
                            std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
    w.end_object();
  }
};

template <DtoFields T>
struct Codec<T> : CodecBase<T> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) {
    return plain_reference<T>(c);
  }
  static td::ElementRef element() { return td::ElementRef::of(record_ref<T>()); }
  static void write(json::Writer& w, const T& rec) {
    w.begin_object();
    internal::write_listed_fields(
        w, rec.fields(), internal::field_keys_of<T>(),
        std::make_index_sequence<std::tuple_size_v<internal::FieldRefs<T>>>{});
    w.end_object();
  }
};

template <DtoEnum E>
struct Codec<E> : CodecBase<E> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) { return plain_reference<E>(c); }
  static td::ElementRef element() { return td::ElementRef::of(record_ref<E>()); }
  static void write(json::Writer& w, E v) {
    const auto& names = internal::enum_names<E>();
    const size_t i = static_cast<size_t>(v);
    // Values come from checked conversions; an out-of-range one writes the
    // last variant rather than reading past the table.
    w.string(names[i < names.size() ? i : names.size() - 1]);
  }
};

template <DtoTagged T>
struct Codec<T> : CodecBase<T> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) { return plain_reference<T>(c); }
  static td::ElementRef element() { return td::ElementRef::of(record_ref<T>()); }
  static void write(json::Writer& w, const T& rec) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::remove_cvref_t<decltype(alt)>;
          constexpr auto members = Alt::dto_members();
          w.begin_object();
          w.key("type");
          w.string(internal::variant_name<Alt>());
          internal::write_members(w, alt, members, internal::keys_of<Alt>(),
                                  std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
          w.end_object();
        },
        rec.value);
  }
};

// A record that another area writes keeps that area's writer; only its
// description is built here.
template <DtoExternal T>
struct Codec<T> : CodecBase<T> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) { return plain_reference<T>(c); }
  static td::ElementRef element() { return td::ElementRef::of(record_ref<T>()); }
  static void write(json::Writer& w, const T& rec) { write_json(w, rec); }
};

template <typename T>
struct Codec<std::optional<T>> : CodecBase<std::optional<T>> {
  static constexpr bool kNullable = true;
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) {
    if constexpr (Declared<T>) {
      return td::named_reference(c, record_ref<T>(), td::RefForm::kNullable);
    } else {
      td::DataType inner = ORV_TRY(Codec<T>::describe(c));
      return td::DataType::nullable(std::move(inner));
    }
  }
  static void write(json::Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <typename T, typename A>
struct Codec<std::vector<T, A>> : CodecBase<std::vector<T, A>> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) {
    return td::list_of(c, Codec<T>::element());
  }
  static void write(json::Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const T& item : v) Codec<T>::write(w, item);
    w.end_array();
  }
};

template <typename T>
struct Codec<std::unique_ptr<T>> : CodecBase<std::unique_ptr<T>> {
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) {
    return td::box_of(c, record_ref<T>());
  }
  // An empty box writes null; the records that hold one always fill it.
  static void write(json::Writer& w, const std::unique_ptr<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// The wiping containers carry the type-override mark: the description
// publishes plain text and a plain list of text in their place. They have no
// general writer, so a record holding one can only be written by
// write_secret_reply.
template <>
struct Codec<WipedText> : CodecBase<WipedText> {
  static constexpr bool kTypeOverride = true;
  static constexpr bool kSecret = true;
  static td::DescribeResult<td::DataType> describe(td::TypeCollection&) {
    return td::DataType::prim(td::Primitive::kString);
  }
  static void write(json::Writer&, const WipedText&) = delete;
  static void write_secret(WipedText& out, const WipedText& v) { append_json_string(out, v.view()); }
};

template <>
struct Codec<WipedWords> : CodecBase<WipedWords> {
  static constexpr bool kTypeOverride = true;
  static constexpr bool kSecret = true;
  static td::DescribeResult<td::DataType> describe(td::TypeCollection& c) {
    return td::list_of(c, td::ElementRef::text());
  }
  static void write(json::Writer&, const WipedWords&) = delete;
  static void write_secret(WipedText& out, const WipedWords& v) {
    out.push_back('[');
    bool first = true;
    for (const WipedText& word : v) {
      if (!first) out.push_back(',');
      first = false;
      append_json_string(out, word.view());
    }
    out.push_back(']');
  }
};

template <typename C>
concept SecretCodec = C::kSecret;

namespace internal {

template <typename T, typename Tuple, size_t... I>
void write_secret_members(WipedText& out, const T& rec, const Tuple& members,
                          const std::vector<std::string>& keys, std::index_sequence<I...>) {
  auto one = [&](size_t index, const auto& m) {
    using M = typename MemberType<decltype(m.ptr)>::type;
    if (index > 0) out.push_back(',');
    // Keys are camelCase host names: plain ASCII, no escapes needed.
    out.push_back('"');
    out.append(keys[index]);
    out.append("\":");
    if constexpr (SecretCodec<Codec<M>>) {
      Codec<M>::write_secret(out, rec.*(m.ptr));
    } else {
      out.append(to_page_json(rec.*(m.ptr)));
    }
  };
  (one(I, std::get<I>(members)), ...);
}

}  // namespace internal

// write_secret_reply writes a record that holds wiping containers as
// compact JSON into a buffer that is itself wiped on drop and on growth.
template <DtoRecord T>
WipedText write_secret_reply(const T& rec) {
  constexpr auto members = T::dto_members();
  WipedText out;
  out.reserve(128);
  out.push_back('{');
  internal::write_secret_members(out, rec, members, internal::keys_of<T>(),
                                 std::make_index_sequence<std::tuple_size_v<decltype(members)>>{});
  out.push_back('}');
  return out;
}

// describe_type describes T as a field of that type would be described.
template <typename T>
td::DescribeResult<td::DataType> describe_type(td::TypeCollection& c) {
  td::ContextScope scope(c, {});
  return Codec<T>::describe(c);
}

}  // namespace orv::desktop::dto
