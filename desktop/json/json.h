// A strict JSON reader for the desktop's own inputs (the configuration file,
// command arguments) and a compact writer for everything sent to the page.
//
// The reader keeps what a general-purpose library throws away and refuses
// what it lets through:
//   - the input must be UTF-8 (checked byte by byte) without a byte-order
//     mark, hold one value and nothing after it but spaces, tabs, carriage
//     returns and line feeds;
//   - nesting deeper than the limit is refused, so hostile input cannot
//     exhaust the stack;
//   - numbers are kept as their text (checked against the grammar), so no
//     precision is lost before a caller decides on a type;
//   - an object keeps every member in input order, duplicates included, so
//     a caller can refuse a member given twice instead of silently taking
//     the last one;
//   - every value and member carries the line and column where it starts.
// Lines and columns count from 1; a column counts characters, not bytes.
//
// Thread contract: the functions keep no state; values are plain data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::desktop::json {

// Position is where a value, a member or a fault begins.
struct Position {
  uint32_t line = 1;
  uint32_t column = 1;
  bool operator==(const Position&) const = default;
};

enum class Type : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// type_name is the JSON name of a type ("object", "string", ...).
std::string_view type_name(Type t);

struct Member;

// Value is one parsed JSON value. `text` holds a string's decoded UTF-8 or a
// number's source text; `items` an array's elements; `members` an object's
// members in input order.
struct Value {
  Type type = Type::kNull;
  Position pos;
  bool boolean = false;
  std::string text;
  std::vector<Value> items;
  std::vector<Member> members;

  bool is_null() const { return type == Type::kNull; }
  bool is_object() const { return type == Type::kObject; }
  bool is_string() const { return type == Type::kString; }
  bool is_bool() const { return type == Type::kBool; }
  // find returns the first member named `name` (exact bytes), or null.
  const Member* find(std::string_view name) const;
  // count is how many members are named `name`.
  size_t count(std::string_view name) const;
};

// Member is one "name": value pair; pos is where its name begins.
struct Member {
  std::string name;
  Position pos;
  Value value;
};

// ParseError is a fault and where it was found.
struct ParseError {
  std::string message;
  Position pos;
  // to_string renders "expected `,` or `}` at line 3 column 7".
  std::string to_string() const;
  bool operator==(const ParseError&) const = default;
};

// wipe_value overwrites every text of a parsed value (member names,
// strings and numbers) with zeros, spare capacity included, and empties
// them; the structure stays.
void wipe_value(Value& v);

inline constexpr size_t kDefaultMaxDepth = 64;

// parse reads the whole input as one JSON value. It does not keep a
// reference to the input, and leaves no copy of its texts in memory it
// frees: a caller that holds secrets in the tree wipes it with wipe_value
// before dropping it. A tree that failed to parse is wiped here.
Result<Value, ParseError> parse(ByteView input, size_t max_depth = kDefaultMaxDepth);
inline Result<Value, ParseError> parse(std::string_view input, size_t max_depth = kDefaultMaxDepth) {
  return parse(as_bytes(input), max_depth);
}

}  // namespace orv::desktop::json
