/*
 * Appends JSON text to one string as the calls arrive. Values and keys alike go through
 * before_value, which decides on the comma and line break from the stack of open containers and
 * the flag that key sets. Text for both names and string values is escaped by quoted.
 */
#include "desktop/json/writer.h"

#include <string>

#include "core/base/bytes.h"
#include "desktop/json/utf8.h"

namespace orv::desktop::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

Writer::Writer(Options options) : options_(options) { out_.reserve(128); }

void Writer::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<size_t>(options_.indent), ' ');
}

// For {"a":1,"b":2}, key "a" finds no items and only marks the frame, the value 1 only clears the
// flag, and key "b" then gets the comma.
void Writer::before_value() {
  // The key has already placed this member's comma and indentation, so its value follows the colon
  // directly.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.has_items) out_.push_back(',');
  // The stack size is the nesting depth: a member of the outermost object is indented by one
  // level.
  if (options_.indent > 0) newline_indent(stack_.size());
  top.has_items = true;
}

Writer& Writer::null() {
  before_value();
  out_.append("null");
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
  return *this;
}

Writer& Writer::number(uint64_t n) {
  before_value();
  out_.append(std::to_string(n));
  return *this;
}

Writer& Writer::number(int64_t n) {
  before_value();
  out_.append(std::to_string(n));
  return *this;
}

Writer& Writer::raw_number(std::string_view text) {
  before_value();
  out_.append(text);
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  quoted(s);
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  // Pushed after before_value, which must mark the enclosing container's frame and not the new
  // one.
  stack_.push_back(Frame{});
  return *this;
}

Writer& Writer::key(std::string_view name) {
  before_value();
  quoted(name);
  out_.push_back(':');
  if (options_.indent > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

Writer& Writer::end_object() {
  // Read before the pop discards the frame. An empty object has no items, so it closes as {} on
  // one line even in the pretty form.
  const bool had = !stack_.empty() && stack_.back().has_items;
  if (!stack_.empty()) stack_.pop_back();
  // The stack is one shorter by now, so the brace lines up with the line that opened the object.
  if (had && options_.indent > 0) newline_indent(stack_.size());
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{});
  return *this;
}

Writer& Writer::end_array() {
  const bool had = !stack_.empty() && stack_.back().has_items;
  if (!stack_.empty()) stack_.pop_back();
  if (had && options_.indent > 0) newline_indent(stack_.size());
  out_.push_back(']');
  return *this;
}

void Writer::quoted(std::string_view s) {
  out_.push_back('"');
  const ByteView in = as_bytes(s);
  size_t i = 0;
  while (i < in.size()) {
    // Most text is printable ASCII that needs no escape: copy such a run
    // in one step rather than byte by byte.
    size_t run = i;
    while (run < in.size() && in[run] >= 0x20 && in[run] < 0x80 && in[run] != '"' && in[run] != '\\') ++run;
    if (run > i) {
      out_.append(reinterpret_cast<const char*>(in.data() + i), run - i);
      i = run;
      continue;
    }
    const uint8_t b = in[i];
    if (b < 0x80) {
      switch (b) {
        case '"':
          out_.append("\\\"");
          break;
        case '\\':
          out_.append("\\\\");
          break;
        case '\b':
          out_.append("\\b");
          break;
        case '\f':
          out_.append("\\f");
          break;
        case '\n':
          out_.append("\\n");
          break;
        case '\r':
          out_.append("\\r");
          break;
        case '\t':
          out_.append("\\t");
          break;
        default:
          if (b < 0x20) {
            out_.append("\\u00");
            out_.push_back(kHex[b >> 4]);
            out_.push_back(kHex[b & 0xF]);
          } else {
            out_.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    const ByteView rest = in.subspan(i);
    const size_t n = utf8_sequence_length(rest);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8. Only the ill-formed prefix is skipped, so E2 82 41
      // gives one U+FFFD and the 41 is then read afresh as "A".
      out_.append("\xEF\xBF\xBD");
      i += utf8_maximal_prefix(rest);
      continue;
    }
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029. The option alone decides whether they are
    // escaped, whatever the indent is.
    if (options_.escape_line_separators && n == 3 && rest[0] == 0xE2 && rest[1] == 0x80 &&
        (rest[2] == 0xA8 || rest[2] == 0xA9)) {
      out_.append(rest[2] == 0xA8 ? "\\u2028" : "\\u2029");
    } else {
      out_.append(reinterpret_cast<const char*>(rest.data()), n);
    }
    i += n;
  }
  out_.push_back('"');
}

}  // namespace orv::desktop::json
