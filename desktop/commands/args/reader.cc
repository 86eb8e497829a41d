/*
 * Turns parsed JSON values into host types and words the refusal when one does not fit.
 * ArgReader::lookup parses the payload on first use and finds the member for a key; the `get`
 * template passes that value to the matching `read` overload and puts the key and command in front
 * of any reason that comes back. Overloads for records, lists and enumerations build on the scalar
 * ones here. The parsed tree stays with the reader, which wipes it on destruction.
 */
#include "desktop/commands/args/reader.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/base/secret.h"

namespace orv::desktop::bridge {

namespace args {

namespace {

// Goes by spelling, so 1.0 and 3e2 are not integers although their values are whole.
bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

// float_text writes a number with a fraction or an exponent the way a
// reader that turned it into a double would: integral values keep one
// decimal ("1.0"), others their shortest form.
std::string float_text(std::string_view t) {
  // strtod needs a terminated string, which a view does not promise. A number too large for a
  // double, such as 1e999, comes back infinite and is shown as written.
  const std::string s(t);
  const double d = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(d)) return s;
  char buf[64];
  if (d == std::floor(d) && std::fabs(d) < 1e16) {
    std::snprintf(buf, sizeof buf, "%.1f", d);
    return buf;
  }
  // Takes the fewest digits that read back as the same double: 1.5 fails as "2" and succeeds at
  // precision 2. Seventeen digits are enough for any finite double.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// quoted writes text in double quotes with the escapes a debug form uses.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so bytes of 0x80 and above do not turn negative and count as control characters;
  // UTF-8 text passes unchanged.
  for (unsigned char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", ch);
          out += buf;
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

template <typename U>
ReadResult read_unsigned(const json::Value& v, U& out, std::string_view takes) {
  if (v.type != json::Type::kNumber) return wrong_type(v, takes);
  const std::string_view t = v.text;
  if (!is_integer_text(t)) return wrong_type(v, takes);
  auto out_of_range = [&] { return ReadResult(Err("invalid value: integer `" + std::string(t) + "`, expected " + std::string(takes))); };
  // from_chars takes no minus sign for an unsigned type, so negatives are settled here: -0 reads
  // as 0 and -1 is refused.
  if (!t.empty() && t[0] == '-') {
    // Negative zero is zero; any other negative number is out of range.
    if (t.find_first_not_of("-0") == std::string_view::npos) {
      out = 0;
      return {};
    }
    return out_of_range();
  }
  uint64_t n = 0;
  // Parsed at 64 bits whatever U is, so 4294967296 succeeds here and is caught by the limit check
  // below; 18446744073709551616 already fails here.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return out_of_range();
  if (n > std::numeric_limits<U>::max()) return out_of_range();
  out = static_cast<U>(n);
  return {};
}

}  // namespace

std::string met(const json::Value& v) {
  switch (v.type) {
    case json::Type::kNull:
      return "null";
    case json::Type::kBool:
      return v.boolean ? "boolean `true`" : "boolean `false`";
    case json::Type::kNumber:
      if (is_integer_text(v.text)) return "integer `" + v.text + "`";
      return "floating point `" + float_text(v.text) + "`";
    case json::Type::kString:
      return "string " + quoted(v.text);
    case json::Type::kArray:
      return "sequence";
    case json::Type::kObject:
      return "map";
  }
  return "null";
}

ReadResult wrong_type(const json::Value& v, std::string_view takes) {
  return Err("invalid type: " + met(v) + ", expected " + std::string(takes));
}

ReadResult read(const json::Value& v, std::string& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  out = v.text;
  return {};
}

ReadResult read(const json::Value& v, dto::WipedText& out) {
  if (!v.is_string()) return wrong_type(v, "a string");
  dto::WipedText text;
  text.append(v.text);
  out = std::move(text);
  return {};
}

ReadResult read(const json::Value& v, bool& out) {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  out = v.boolean;
  return {};
}

ReadResult read(const json::Value& v, uint32_t& out) { return read_unsigned(v, out, "u32"); }
ReadResult read(const json::Value& v, uint64_t& out) { return read_unsigned(v, out, "u64"); }
// An object must have that one member and nothing else; a bad id inside it is reported as a u32
// fault.
ReadResult read(const json::Value& v, ChannelRef& out) {
  // The page's Channel object crosses as {"__orvaneChannel": id}.
  if (v.is_object()) {
    if (v.members.size() != 1 || v.members[0].name != "__orvaneChannel") {
      return Err("invalid value: map, expected a channel");
    }
    return read_unsigned(v.members[0].value, out.id, "u32");
  }
  return read_unsigned(v, out.id, "u32");
}

// `index` is the position in `names`, which the enumeration reader casts to the enumerator, so the
// names must be in enumerator order from zero. It is left unset on failure.
ReadResult read_enum_name(const json::Value& v, const std::vector<std::string>& names, size_t& index) {
  std::string_view name;
  if (v.is_string()) {
    name = v.text;
  } else if (v.is_object()) {
    if (v.members.size() != 1) return Err("invalid value: map, expected map with a single key");
    name = v.members[0].name;
  } else {
    return wrong_type(v, "string or map");
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    // Checked after the name matches, so an unknown name with a non-null value is reported as an
    // unknown variant.
    if (v.is_object() && !v.members[0].value.is_null()) return wrong_type(v.members[0].value, "unit variant");
    index = i;
    return {};
  }
  std::string expected;
  if (names.size() == 2) {
    expected = "`" + names[0] + "` or `" + names[1] + "`";
  } else {
    expected = "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += "`" + names[i] + "`";
    }
  }
  return Err("unknown variant `" + std::string(name) + "`, expected " + expected);
}

}  // namespace args

void wipe_tree(json::Value& v) { json::wipe_value(v); }

ArgReader::~ArgReader() {
  // There is no tree if nothing was looked up, the payload was bytes or parsing failed.
  if (root_) wipe_tree(*root_);
}

std::string ArgReader::prefix(std::string_view key) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: ";
}

Result<const json::Value*, std::string> ArgReader::lookup(std::string_view key, bool optional) {
  if (payload_.is_bytes()) {
    return Err(prefix(key) + "command " + command_ + " expected a value for key " + std::string(key) +
               " but the IPC call used a bytes payload");
  }
  if (!parsed_) {
    // Set before parsing, so a failed parse is not repeated and later keys report the same stored
    // fault.
    parsed_ = true;
    auto parsed = json::parse(payload_.text());
    if (parsed) {
      root_ = std::move(parsed).value();
    } else {
      parse_fault_ = parsed.error().to_string();
    }
  }
  if (!root_) return Err(prefix(key) + parse_fault_);
  const json::Member* found = nullptr;
  // JSON that is not an object has no members, so a required key is reported missing and an
  // optional one is none.
  if (root_->is_object()) {
    for (const json::Member& m : root_->members) {
      if (m.name != key) continue;
      // The scan goes on after a match in order to find a second one.
      if (found != nullptr) return Err(prefix(key) + "duplicate field `" + std::string(key) + "`");
      found = &m;
    }
  }
  if (found == nullptr) {
    if (optional) return static_cast<const json::Value*>(nullptr);
    return Err(prefix(key) + "command " + command_ + " missing required key " + std::string(key));
  }
  // A null for a required argument is passed on, and its type's reader decides.
  if (optional && found->value.is_null()) return static_cast<const json::Value*>(nullptr);
  // Points into root_, so it is valid only while the reader lives.
  return &found->value;
}

}  // namespace orv::desktop::bridge
