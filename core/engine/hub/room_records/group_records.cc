#include "core/engine/hub/room_records/group_records.h"

namespace orv::engine {

void GroupRecord::encode(records::CompactWriter& w) const {
  w.fixed(room);
  w.fixed(relay_group);
  records::write_variant(w, kind);
  w.text(name);
  w.u64(commit_count);
  w.u64(cursor);
  records::write_enum(w, state);
}

records::CompactResult<GroupRecord> GroupRecord::decode(records::CompactReader& r) {
  GroupRecord g;
  g.room = ORV_TRY(r.fixed_array<16>());
  g.relay_group = ORV_TRY(r.fixed_array<16>());
  ORV_TRY(records::read_variant_into(r, g.kind));
  g.name = ORV_TRY(r.text());
  g.commit_count = ORV_TRY(r.u64());
  g.cursor = ORV_TRY(r.u64());
  g.state = ORV_TRY(records::read_enum<GroupState>(r, kGroupStateCount));
  return g;
}


}  // namespace orv::engine
