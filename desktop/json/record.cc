/*
 * Turns JSON values into strings, booleans and 32-bit integers, and words the fault when a value
 * does not fit. Each reader tests the value first and assigns `out` last, so a refused value
 * leaves the target as it was.
 */
#include "desktop/json/record.h"

#include <charconv>

namespace orv::desktop::json {

std::string found_text(const Value& v) {
  switch (v.type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return v.boolean ? "the boolean `true`" : "the boolean `false`";
    case Type::kNumber:
      return "the number `" + v.text + "`";
    case Type::kString:
      return "a string";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
  }
  return "a value";
}

ReadResult type_fault(const Value& v, std::string_view expected) {
  return Err(ParseError{"expected " + std::string(expected) + ", found " + found_text(v), v.pos});
}

ReadResult read_json(const Value& v, std::string& out) {
  if (!v.is_string()) return type_fault(v, "a string");
  out = v.text;
  return {};
}

ReadResult read_json(const Value& v, bool& out) {
  if (!v.is_bool()) return type_fault(v, "a boolean");
  out = v.boolean;
  return {};
}

ReadResult read_json(const Value& v, uint32_t& out) {
  if (v.type != Type::kNumber) return type_fault(v, "an unsigned 32-bit integer");
  uint32_t n = 0;
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  auto [ptr, ec] = std::from_chars(begin, end, n);
  // from_chars stops at the first character it cannot use, so "1.5" and "1e3" stop after the 1 and
  // fail `ptr != end`; "-1" and 4294967296 fail through `ec`.
  if (ec != std::errc() || ptr != end) return type_fault(v, "an unsigned 32-bit integer");
  out = n;
  return {};
}

}  // namespace orv::desktop::json
