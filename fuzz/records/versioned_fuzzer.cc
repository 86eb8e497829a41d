// The versioned-record reader over a record built from every generic value
// kind (sequence, map, set, optional, variant).
#include <map>
#include <set>

#include "fuzz/records/roundtrip.h"
#include "core/records/compact.h"

namespace {
using namespace orv::records;

// The variant alternative with a payload, so that reading a variant also has to decode a nested
// value.
struct Small {
  uint32_t a = 0;
  ORV_CODEC(Small);
};
void Small::encode(CompactWriter& w) const { w.u32(a); }
CompactResult<Small> Small::decode(CompactReader& r) {
  Small s;
  s.a = ORV_TRY(r.u32());
  return s;
}
ORV_EMPTY_VARIANT(None);

// Compared with == after the second decode, so each field has to survive the round trip, not just
// the bytes.
struct Mixed {
  std::vector<std::string> texts;
  std::optional<uint64_t> maybe;
  std::map<uint16_t, orv::Bytes> map;
  std::set<uint32_t> set;
  std::variant<None, Small> choice;
  bool flag = false;
  ORV_RECORD(Mixed);
};
// The order of the writes is the format: decode reads the fields in the same order, so a change
// here needs the same change there.
void Mixed::encode(CompactWriter& w) const {
  write_sequence(w, texts, item::text);
  write_optional(w, maybe, item::u64);
  write_map(w, map, item::u16, item::bytes);
  write_set(w, set, item::u32);
  write_variant(w, choice);
  w.boolean(flag);
}
// ORV_TRY leaves at the first read that fails, so a half-filled Mixed is never returned.
CompactResult<Mixed> Mixed::decode(CompactReader& r) {
  Mixed m;
  m.texts = ORV_TRY(read_sequence(r, item::read_text));
  m.maybe = ORV_TRY(read_optional(r, item::read_u64));
  m.map = ORV_TRY(read_map(r, item::read_u16, item::read_bytes));
  m.set = ORV_TRY(read_set(r, item::read_u32));
  // Fills m.choice in place, so ORV_TRY is here only to pass on the error.
  ORV_TRY(read_variant_into(r, m.choice));
  m.flag = ORV_TRY(r.boolean());
  return m;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::records::fuzz::versioned_round_trip<Mixed>(orv::ByteView(data, size));
  return 0;
}
