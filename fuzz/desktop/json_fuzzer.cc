// The JSON reader: whatever reads, written back compactly, reads again to
// the same value (positions aside).
#include <cstdlib>

#include "desktop/json/json.h"
#include "desktop/json/writer.h"

using namespace orv::desktop::json;

namespace {

// Recurses once per nesting level and keeps items and members in their stored order. A number goes
// out as the text kept from the input, so no digit is lost by a conversion on the way.
void write_value(Writer& w, const Value& v) {
  switch (v.type) {
    case Type::kNull:
      w.null();
      break;
    case Type::kBool:
      w.boolean(v.boolean);
      break;
    case Type::kNumber:
      w.raw_number(v.text);
      break;
    case Type::kString:
      w.string(v.text);
      break;
    case Type::kArray:
      w.begin_array();
      for (const Value& item : v.items) write_value(w, item);
      w.end_array();
      break;
    case Type::kObject:
      w.begin_object();
      for (const Member& m : v.members) {
        w.key(m.name);
        write_value(w, m.value);
      }
      w.end_object();
      break;
  }
}

// Compares boolean and text whatever the type, and members by position, so {"a":1,"b":2} and
// {"b":2,"a":1} count as different. The sizes are compared first, which keeps the indexes into b
// in range.
bool same(const Value& a, const Value& b) {
  if (a.type != b.type || a.boolean != b.boolean || a.text != b.text) return false;
  if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (!same(a.items[i], b.items[i])) return false;
  }
  for (size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].name != b.members[i].name || !same(a.members[i].value, b.members[i].value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = parse(orv::ByteView(data, size));
  if (!v) return 0;
  Writer w;
  write_value(w, *v);
  auto again = parse(w.text());
  // A failed second read is tested first, since only a value that was read may be dereferenced for
  // the comparison.
  if (!again || !same(*v, *again)) std::abort();
  return 0;
}
