// Type descriptions of the records that cross between the host and the page,
// and the type collection they are registered in while the page bindings are
// assembled.
//
// A record is registered once under its type identifier (its module path,
// "::" and its name); every other mention of it is a type reference. A
// mention made while the record's own registration is still running finds
// its placeholder and refers to it, so records that name each other (however
// deep) are built once. A registration that fails leaves nothing behind.
//
// Lists, boxes, command results and the event channel are generic
// descriptions of the collection itself, referred to inline with their type
// parameters bound to the element's description; what the page sees is the
// list of the element, the element itself, and so on, never a wrapper.
//
// Thread contract: a TypeCollection belongs to the one thread that assembles
// the bindings; nothing in it is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <version>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace orv::desktop::typedesc {

// source_location is std::source_location where the standard library can
// build it; clang before 15 cannot build libstdc++'s, and there the same
// compiler builtins give the same answer.
#if defined(__cpp_lib_source_location)
using source_location = std::source_location;
#else
struct source_location {
  static constexpr source_location current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) {
    source_location l;
    l.file_ = file;
    l.line_ = line;
    l.column_ = column;
    return l;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }
  constexpr unsigned column() const { return column_; }
  const char* file_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};
#endif

// DescribeError is a failure raised while a description is built.
struct DescribeError {
  std::string message;
  bool operator==(const DescribeError&) const = default;
};

template <typename T>
using DescribeResult = Result<T, DescribeError>;

// SourceLocation is where a record is declared in this program's source.
struct SourceLocation {
  std::string file;
  uint32_t line = 0;
  uint32_t column = 0;
  static SourceLocation from(const source_location& where) {
    return {where.file_name(), static_cast<uint32_t>(where.line()), static_cast<uint32_t>(where.column())};
  }
  bool operator==(const SourceLocation&) const = default;
};

enum class Primitive : uint8_t { kString, kBool, kU32, kU64 };

// DataType describes one type: a primitive, a type reference, a list, a
// nullable value or a type parameter of a generic description.
struct DataType {
  enum class Kind : uint8_t { kPrimitive, kReference, kList, kNullable, kParameter };
  Kind kind = Kind::kPrimitive;
  Primitive primitive = Primitive::kString;
  // type_id names the referred description (kReference).
  std::string type_id;
  // args are a reference's type arguments; inner holds a list's element or
  // a nullable's value (exactly one entry).
  std::vector<DataType> args;
  std::vector<DataType> inner;
  // parameter is a type parameter's name (kParameter).
  std::string parameter;

  static DataType prim(Primitive p);
  static DataType reference(std::string type_id, std::vector<DataType> args = {});
  static DataType list(DataType element);
  static DataType nullable(DataType value);
  static DataType param(std::string name);
  bool operator==(const DataType&) const = default;
};

// Field is one named field of a record or of an enumeration variant.
struct Field {
  std::string host_name;
  std::string doc;  // empty when the field has none
  bool nullable = false;
  bool type_override = false;
  bool optional = false;
  bool deprecated = false;
  DataType type;
  bool operator==(const Field&) const = default;
};

struct Variant {
  std::string host_name;
  std::string doc;
  bool skipped = false;
  bool deprecated = false;
  // has_fields tells a variant with named fields from one without.
  bool has_fields = false;
  std::vector<Field> fields;
  bool operator==(const Variant&) const = default;
};

// ContainerMarks: the serde-style attributes of a record or enumeration.
struct ContainerMarks {
  std::optional<std::string> rename_serialize;
  std::optional<std::string> rename_deserialize;
  std::optional<std::string> rename_fields_serialize;
  std::optional<std::string> rename_fields_deserialize;
  std::optional<std::string> tag;
  bool operator==(const ContainerMarks&) const = default;
};

struct Shape {
  enum class Kind : uint8_t { kRecord, kEnumeration };
  Kind kind = Kind::kRecord;
  std::vector<Field> fields;
  std::vector<Variant> variants;
  ContainerMarks marks;
  bool operator==(const Shape&) const = default;
};

// Description is one registered type. A placeholder has an empty name,
// module path and doc text, no shape, and its location already set.
// Generic descriptions of the collection (list, box, result, channel) have
// type parameters and no shape.
struct Description {
  std::string name;
  std::string module_path;
  std::string doc;
  SourceLocation location;
  std::vector<std::string> type_params;
  bool deprecated = false;
  std::optional<Shape> shape;

  std::string type_id() const { return module_path + "::" + name; }
  bool operator==(const Description&) const = default;
};

class TypeCollection;

// RegistrationPair: the callbacks that register-or-refer calls. `fill` sets
// the name, module path, doc text and shape of the placeholder; `inline_shape`
// builds what a mention that asks for the record in place yields.
struct RegistrationPair {
  std::function<DescribeResult<void>(TypeCollection&, Description&)> fill;
  std::function<DescribeResult<DataType>(TypeCollection&)> inline_shape;
};

// ContextEntry is one entry of a type-argument context.
struct ContextEntry {
  enum class Kind : uint8_t { kEmpty, kParameter, kNested };
  Kind kind = Kind::kEmpty;
  std::string parameter;  // kParameter: the parameter's name
  std::string type_id;    // kParameter: the type identifier bound to it
  std::vector<ContextEntry> nested;
  static ContextEntry bind(std::string parameter, std::string type_id);
};

struct TypeContext {
  std::vector<ContextEntry> entries;
  size_t cursor = 0;
};

// MentionOptions: what register-or-refer is handed besides the pair.
struct Mention {
  std::string type_id;
  std::vector<DataType> type_args;
  std::vector<std::string> arg_type_ids;
  bool inline_mark = false;
  SourceLocation location;
};

class TypeCollection {
 public:
  TypeCollection() = default;
  TypeCollection(const TypeCollection&) = delete;
  TypeCollection& operator=(const TypeCollection&) = delete;

  // register_or_refer registers the description under mention.type_id once
  // and yields a type reference to it, or, for an inline mention (or inside
  // the inline state), what the pair's inline callback builds with the
  // mention's type arguments put in place of its parameters. A failing
  // registration removes its placeholder and passes the failure on.
  DescribeResult<DataType> register_or_refer(const Mention& mention, const RegistrationPair& pair);

  // find is the description under a type identifier, or null.
  const Description* find(std::string_view type_id) const;
  const std::map<std::string, Description, std::less<>>& descriptions() const { return descriptions_; }
  // count is the number of finished registrations.
  size_t count() const { return count_; }

  // The stack of type-argument contexts; the top is the innermost.
  size_t context_depth() const { return contexts_.size(); }
  void push_context(std::vector<ContextEntry> entries);
  void pop_context();
  TypeContext* innermost();

  bool inline_state() const { return inline_state_; }

 private:
  std::map<std::string, Description, std::less<>> descriptions_;
  size_t count_ = 0;
  std::vector<TypeContext> contexts_;
  bool inline_state_ = false;
  std::vector<std::string> inline_in_progress_;
};

// ContextScope opens a context for its lifetime; it is closed again on
// every path out, failures included.
class ContextScope {
 public:
  ContextScope(TypeCollection& c, std::vector<ContextEntry> entries) : c_(c) { c_.push_context(std::move(entries)); }
  ~ContextScope() { c_.pop_context(); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  TypeCollection& c_;
};

// RecordRef: how descriptions name one record: its type identifier and its
// plain reference (register-or-refer with the record's pair).
struct RecordRef {
  std::string type_id;
  std::function<DescribeResult<DataType>(TypeCollection&)> plain;
};

// positional_reference resolves the record against the innermost context by
// position; with no context it is the plain reference.
DescribeResult<DataType> positional_reference(TypeCollection& c, const RecordRef& r);

enum class RefForm : uint8_t { kBare, kList, kNullable };
// named_reference resolves the record by its type identifier against the
// innermost context first, then as the positional reference, and wraps the
// result in the asked form.
DescribeResult<DataType> named_reference(TypeCollection& c, const RecordRef& r, RefForm form = RefForm::kBare);

// ElementRef: what a generic wrapper binds its parameter to: a record (by
// its references) or text.
struct ElementRef {
  std::optional<RecordRef> record;  // empty: the text primitive
  static ElementRef text() { return {}; }
  static ElementRef of(RecordRef r) { return {std::move(r)}; }
};

// Identifiers of the collection's own generic descriptions.
inline constexpr std::string_view kListId = "std::vec::Vec";
inline constexpr std::string_view kBoxId = "std::boxed::Box";
inline constexpr std::string_view kResultId = "std::result::Result";
inline constexpr std::string_view kChannelId = "orvane_desktop_lib::shell::Channel";
inline constexpr std::string_view kTextId = "String";

// list_of is the list wrapper: a list of the element (no fixed length, not
// unique), reached through the generic list with "T" bound to the element.
DescribeResult<DataType> list_of(TypeCollection& c, const ElementRef& element);
// box_of is the box wrapper: the page sees the element itself.
DescribeResult<DataType> box_of(TypeCollection& c, const RecordRef& element);
// result_of is the command result over value "T" and error "E".
DescribeResult<DataType> result_of(TypeCollection& c, const ElementRef& value, const RecordRef& error);
// channel_of is the page's event channel whose parameter is the element.
DescribeResult<DataType> channel_of(TypeCollection& c, const RecordRef& element);

// camel_case maps a snake_case field name to its JSON member ("room_id" to
// "roomId") and a PascalCase variant name to its JSON name ("RelayFallback"
// to "relayFallback").
std::string camel_case(std::string_view name);

}  // namespace orv::desktop::typedesc
