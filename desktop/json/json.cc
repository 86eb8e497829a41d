#include "desktop/json/json.h"

#include <string>
#include <utility>
#include <vector>

#include "core/base/secret.h"
#include "desktop/json/utf8.h"

namespace orv::desktop::json {

std::string_view type_name(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "boolean";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

const Member* Value::find(std::string_view name) const {
  for (const Member& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

size_t Value::count(std::string_view name) const {
  size_t n = 0;
  for (const Member& m : members) n += m.name == name ? 1 : 0;
  return n;
}

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

namespace {

// Cursor reads the input one byte at a time and keeps the position of the
// next byte. It never owns or copies the input.
class Cursor {
 public:
  explicit Cursor(ByteView in) : in_(in) {}

  bool at_end() const { return i_ >= in_.size(); }
  uint8_t peek() const { return in_[i_]; }
  size_t offset() const { return i_; }
  Position pos() const { return pos_; }

  uint8_t next() {
    const uint8_t b = in_[i_++];
    if (b == '\n') {
      ++pos_.line;
      pos_.column = 1;
    } else if ((b & 0xC0) != 0x80) {
      ++pos_.column;
    }
    return b;
  }

  void skip_space() {
    while (!at_end()) {
      const uint8_t b = peek();
      if (b != ' ' && b != '\t' && b != '\r' && b != '\n') return;
      next();
    }
  }

  // take consumes `word` if the input continues with it.
  bool take(std::string_view word) {
    if (in_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if (in_[i_ + k] != static_cast<uint8_t>(word[k])) return false;
    }
    for (size_t k = 0; k < word.size(); ++k) next();
    return true;
  }

  ByteView rest() const { return in_.subspan(i_); }

 private:
  ByteView in_;
  size_t i_ = 0;
  Position pos_;
};

// Parsed texts may be secrets (a password, a recovery phrase): building
// the tree must leave no copy of them behind in memory it gives back.
// std::string's moves copy a short text out of the inline buffer and leave
// all but its first byte there, and growth copies a long one into a larger
// block, so texts are reserved at their final size before they are filled
// and moved-from values are wiped.

void wipe_text(std::string& s) {
  secure_wipe(s.data(), s.capacity());
  s.clear();
}

// WipeOnExit wipes a value or member under construction when it goes,
// whether it was moved into the tree or dropped on a fault.
template <typename T>
struct WipeOnExit {
  T& held;
  ~WipeOnExit();
};

void wipe_moved(Value& v) { wipe_text(v.text); }
void wipe_moved(Member& m) {
  wipe_text(m.name);
  wipe_text(m.value.text);
}

// append_wiping adds `x` to the list, wiping what the move leaves in `x`
// and, when the list must grow, what its old block still holds.
template <typename T>
void append_wiping(std::vector<T>& list, T& x) {
  if (list.size() == list.capacity()) {
    std::vector<T> bigger;
    bigger.reserve(list.empty() ? 4 : list.size() * 2);
    for (T& old : list) {
      bigger.push_back(std::move(old));
      wipe_moved(old);
    }
    list.swap(bigger);
  }
  list.push_back(std::move(x));
  wipe_moved(x);
}

void wipe_member(Member& m) {
  wipe_text(m.name);
  wipe_value(m.value);
}

template <>
WipeOnExit<Value>::~WipeOnExit() {
  wipe_value(held);
}
template <>
WipeOnExit<Member>::~WipeOnExit() {
  wipe_member(held);
}

// quoted_length is the number of bytes from the start of `rest` (just past
// an opening quote) to the closing quote, or to the end of the input when
// there is none. No escape decodes to more bytes than it is written in, so
// it bounds the decoded text.
size_t quoted_length(ByteView rest) {
  size_t i = 0;
  while (i < rest.size()) {
    const uint8_t b = rest[i];
    if (b == '"') return i;
    i += b == '\\' ? 2 : 1;
  }
  return rest.size();
}

class Parser {
 public:
  Parser(ByteView in, size_t max_depth) : c_(in), max_depth_(max_depth) {}

  Result<Value, ParseError> run() {
    if (c_.rest().size() >= 3 && c_.rest()[0] == 0xEF && c_.rest()[1] == 0xBB && c_.rest()[2] == 0xBF) {
      return fail("a byte-order mark is not allowed");
    }
    c_.skip_space();
    Value v;
    // Wiped on every path: after a fault it is dropped, after success it
    // has been moved into the result.
    WipeOnExit<Value> wipe_v{v};
    if (!value(v, 0)) return Err(std::move(*error_));
    c_.skip_space();
    if (!c_.at_end()) return fail("trailing characters");
    return Result<Value, ParseError>(std::move(v));
  }

 private:
  Unexpected<ParseError> fail(std::string message) { return Err(ParseError{std::move(message), c_.pos()}); }
  bool set_error(std::string message) {
    error_ = ParseError{std::move(message), c_.pos()};
    return false;
  }
  bool set_error_at(std::string message, Position p) {
    error_ = ParseError{std::move(message), p};
    return false;
  }
  bool eof_in(std::string_view what) { return set_error("end of input inside " + std::string(what)); }

  bool value(Value& out, size_t depth) {
    if (c_.at_end()) return set_error("expected a value, found the end of input");
    out.pos = c_.pos();
    const uint8_t b = c_.peek();
    switch (b) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.type = Type::kString;
        return string(out.text);
      case 't':
        if (!c_.take("true")) return set_error("expected a value");
        out.type = Type::kBool;
        out.boolean = true;
        return true;
      case 'f':
        if (!c_.take("false")) return set_error("expected a value");
        out.type = Type::kBool;
        out.boolean = false;
        return true;
      case 'n':
        if (!c_.take("null")) return set_error("expected a value");
        out.type = Type::kNull;
        return true;
      default:
        if (b == '-' || (b >= '0' && b <= '9')) {
          out.type = Type::kNumber;
          return number(out.text);
        }
        return set_error("expected a value");
    }
  }

  bool object(Value& out, size_t depth) {
    if (depth > max_depth_) return set_error("nesting deeper than " + std::to_string(max_depth_) + " levels");
    out.type = Type::kObject;
    c_.next();  // '{'
    c_.skip_space();
    if (c_.at_end()) return eof_in("an object");
    if (c_.peek() == '}') {
      c_.next();
      return true;
    }
    while (true) {
      c_.skip_space();
      if (c_.at_end()) return eof_in("an object");
      if (c_.peek() != '"') return set_error("expected a member name in double quotes");
      Member m;
      WipeOnExit<Member> wipe_m{m};
      m.pos = c_.pos();
      if (!string(m.name)) return false;
      c_.skip_space();
      if (c_.at_end()) return eof_in("an object");
      if (c_.peek() != ':') return set_error("expected `:`");
      c_.next();
      c_.skip_space();
      if (!value(m.value, depth)) return false;
      append_wiping(out.members, m);
      c_.skip_space();
      if (c_.at_end()) return eof_in("an object");
      const uint8_t b = c_.peek();
      if (b == ',') {
        c_.next();
        continue;
      }
      if (b == '}') {
        c_.next();
        return true;
      }
      return set_error("expected `,` or `}`");
    }
  }

  bool array(Value& out, size_t depth) {
    if (depth > max_depth_) return set_error("nesting deeper than " + std::to_string(max_depth_) + " levels");
    out.type = Type::kArray;
    c_.next();  // '['
    c_.skip_space();
    if (c_.at_end()) return eof_in("an array");
    if (c_.peek() == ']') {
      c_.next();
      return true;
    }
    while (true) {
      c_.skip_space();
      Value item;
      WipeOnExit<Value> wipe_item{item};
      if (!value(item, depth)) return false;
      append_wiping(out.items, item);
      c_.skip_space();
      if (c_.at_end()) return eof_in("an array");
      const uint8_t b = c_.peek();
      if (b == ',') {
        c_.next();
        continue;
      }
      if (b == ']') {
        c_.next();
        return true;
      }
      return set_error("expected `,` or `]`");
    }
  }

  bool digits(std::string& out) {
    bool any = false;
    while (!c_.at_end() && c_.peek() >= '0' && c_.peek() <= '9') {
      out.push_back(static_cast<char>(c_.next()));
      any = true;
    }
    return any;
  }

  bool number(std::string& out) {
    if (c_.peek() == '-') out.push_back(static_cast<char>(c_.next()));
    if (c_.at_end()) return set_error("expected a digit");
    if (c_.peek() == '0') {
      out.push_back(static_cast<char>(c_.next()));
      if (!c_.at_end() && c_.peek() >= '0' && c_.peek() <= '9') return set_error("a number may not start with 0");
    } else if (!digits(out)) {
      return set_error("expected a digit");
    }
    if (!c_.at_end() && c_.peek() == '.') {
      out.push_back(static_cast<char>(c_.next()));
      if (!digits(out)) return set_error("expected a digit after `.`");
    }
    if (!c_.at_end() && (c_.peek() == 'e' || c_.peek() == 'E')) {
      out.push_back(static_cast<char>(c_.next()));
      if (!c_.at_end() && (c_.peek() == '+' || c_.peek() == '-')) out.push_back(static_cast<char>(c_.next()));
      if (!digits(out)) return set_error("expected a digit in the exponent");
    }
    return true;
  }

  bool hex4(uint32_t& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
      if (c_.at_end()) return eof_in("a string");
      const uint8_t b = c_.peek();
      uint32_t d;
      if (b >= '0' && b <= '9') {
        d = b - '0';
      } else if (b >= 'a' && b <= 'f') {
        d = b - 'a' + 10;
      } else if (b >= 'A' && b <= 'F') {
        d = b - 'A' + 10;
      } else {
        return set_error("expected four hex digits after `\\u`");
      }
      c_.next();
      out = (out << 4) | d;
    }
    return true;
  }

  bool escape(std::string& out) {
    const Position at = c_.pos();
    c_.next();  // '\'
    if (c_.at_end()) return eof_in("a string");
    const uint8_t b = c_.next();
    switch (b) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u': {
        uint32_t cp;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error_at("a lone low surrogate", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (!c_.take("\\u")) return set_error_at("a high surrogate without its low half", at);
          uint32_t low;
          if (!hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return set_error_at("a high surrogate without its low half", at);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return set_error_at("an unknown escape", at);
    }
  }

  bool string(std::string& out) {
    c_.next();  // opening quote
    out.reserve(out.size() + quoted_length(c_.rest()));
    while (true) {
      if (c_.at_end()) return eof_in("a string");
      const uint8_t b = c_.peek();
      if (b == '"') {
        c_.next();
        return true;
      }
      if (b == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (b < 0x20) return set_error("a control character inside a string");
      if (b < 0x80) {
        out.push_back(static_cast<char>(c_.next()));
        continue;
      }
      const size_t n = utf8_sequence_length(c_.rest());
      if (n == 0) return set_error("invalid UTF-8");
      for (size_t k = 0; k < n; ++k) out.push_back(static_cast<char>(c_.next()));
    }
  }

  Cursor c_;
  const size_t max_depth_;
  std::optional<ParseError> error_;
};

}  // namespace

void wipe_value(Value& v) {
  wipe_text(v.text);
  for (Value& item : v.items) wipe_value(item);
  for (Member& m : v.members) wipe_member(m);
}

Result<Value, ParseError> parse(ByteView input, size_t max_depth) { return Parser(input, max_depth).run(); }

}  // namespace orv::desktop::json
