// Writer: builds JSON text for the page and for the configuration file.
//
// The compact form (the default) has no white space outside strings; the
// pretty form puts one member or element per line, indented by `indent`
// spaces a level, and writes ": " between a name and its value. Commas are
// placed by the writer. Strings are escaped as JSON requires (quote,
// backslash, control characters), and in the compact form also U+2028 and
// U+2029, which a script reading the text as source would take for line
// ends. Bytes that are not UTF-8 are written as U+FFFD, one per maximal
// ill-formed subsequence, so the writer never fails and never emits text a
// reader refuses.
//
// The writer trusts its caller to pair begin_/end_ calls and to give every
// member name a value; it is an internal tool, not an input checker.
//
// Thread contract: a Writer belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::desktop::json {

class Writer {
 public:
  struct Options {
    // indent: spaces per level; 0 writes the compact form.
    int indent = 0;
    // escape_line_separators writes U+2028 and U+2029 as \u escapes.
    bool escape_line_separators = true;
  };

  // The output starts in a 128-byte buffer: most replies fit in it.
  Writer() : Writer(Options{}) {}
  explicit Writer(Options options);

  Writer& null();
  Writer& boolean(bool b);
  Writer& number(uint64_t n);
  Writer& number(int64_t n);
  Writer& number(uint32_t n) { return number(static_cast<uint64_t>(n)); }
  // raw_number writes a number's text as given; the caller vouches for it.
  Writer& raw_number(std::string_view text);
  Writer& string(std::string_view s);
  Writer& begin_object();
  Writer& key(std::string_view name);
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool has_items = false;
  };
  void before_value();
  void newline_indent(size_t depth);
  void quoted(std::string_view s);

  Options options_;
  std::string out_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace orv::desktop::json
