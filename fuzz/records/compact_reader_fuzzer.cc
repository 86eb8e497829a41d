// Drives the compact reader with a program taken from the input: each byte
// picks the next read, the rest of the input is what is read.
#include <cstdlib>

#include "core/records/compact.h"

using namespace orv::records;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t ops = data[0] % 16 + 1;
  if (ops > size - 1) ops = size - 1;
  orv::ByteView program(data + 1, ops);
  CompactReader r(orv::ByteView(data + 1 + ops, size - 1 - ops));
  for (uint8_t op : program) {
    size_t before = r.remaining();
    bool ok = true;
    switch (op % 12) {
      case 0: ok = r.u8().has_value(); break;
      case 1: ok = r.u16().has_value(); break;
      case 2: ok = r.u32().has_value(); break;
      case 3: ok = r.u64().has_value(); break;
      case 4: ok = r.boolean().has_value(); break;
      case 5: ok = r.option_tag().has_value(); break;
      case 6: ok = r.variant(op / 12 + 1).has_value(); break;
      case 7: ok = r.fixed(op / 12).has_value(); break;
      case 8: ok = r.bytes().has_value(); break;
      case 9: ok = r.text().has_value(); break;
      case 10: ok = read_sequence(r, item::read_u32).has_value(); break;
      case 11: ok = read_map(r, item::read_u16, item::read_text).has_value(); break;
    }
    if (r.remaining() > before) std::abort();
    if (!ok) break;
  }
  // Writer and reader agree on every u64.
  if (size >= 8) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | data[i];
    CompactWriter w;
    w.u64(v);
    CompactReader back(w.data());
    auto got = back.u64();
    if (!got.has_value() || got.value() != v || !back.at_end()) std::abort();
  }
  return 0;
}
