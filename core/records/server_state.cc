/*
 * Keeps the per-channel override table, stores and restores the server state, and cuts a log into
 * pieces for sending. The table holds one run of roles per channel plus a running total, which
 * each insert and erase must keep in step because the encoder writes it as the entry count.
 * Decoding rebuilds the table through its own insert and recounts the admissions.
 */
#include "core/records/server_state.h"

namespace orv::records {

RoleOverride& OverrideTable::operator[](const Key& key) {
  ChannelOverrides& run = runs_[key.first];
  auto [it, inserted] = run.emplace(key.second);
  // Only a new key counts; writing again to an existing one leaves the total alone.
  if (inserted) ++size_;
  return it->second;
}

const RoleOverride* OverrideTable::find(const Id16& channel, const Id16& role) const {
  const ChannelOverrides* run = this->channel(channel);
  if (run == nullptr) return nullptr;
  auto it = run->find(role);
  return it == run->end() ? nullptr : &it->second;
}

const ChannelOverrides* OverrideTable::channel(const Id16& channel) const {
  auto it = runs_.find(channel);
  return it == runs_.end() ? nullptr : &it->second;
}

size_t OverrideTable::erase(const Key& key) {
  auto it = runs_.find(key.first);
  if (it == runs_.end() || it->second.erase(key.second) == 0) return 0;
  // Dropping an emptied run keeps equality by content, and ends the life of a pointer that
  // channel() gave for it.
  if (it->second.empty()) runs_.erase(it);
  --size_;
  return 1;
}

size_t OverrideTable::erase_channel(const Id16& channel) {
  auto it = runs_.find(channel);
  if (it == runs_.end()) return 0;
  const size_t n = it->second.size();
  runs_.erase(it);
  size_ -= n;
  return n;
}

ORV_FIELD_CODEC(ServerChannel)
ORV_FIELD_CODEC(ServerRole)
ORV_FIELD_CODEC(RoleOverride)

void OverrideTableField::put(CompactWriter& w) const {
  // The count is of (channel, role) pairs, not runs: channels with 2 and 1 overrides write 3.
  w.length(c->size());
  for (const auto& [channel, run] : c->by_channel()) {
    for (const auto& [role, o] : run) {
      w.fixed(channel);
      w.fixed(role);
      o.encode(w);
    }
  }
}

CompactResult<void> OverrideTableField::get(CompactReader& r) const {
  const uint64_t count = ORV_TRY(r.length());
  *t = OverrideTable();
  // A repeated key overwrites its earlier value, so the table may end with fewer entries than
  // count.
  for (uint64_t i = 0; i < count; ++i) {
    const Id16 channel = ORV_TRY(r.fixed_array<16>());
    const Id16 role = ORV_TRY(r.fixed_array<16>());
    const RoleOverride o = ORV_TRY(RoleOverride::decode(r));
    (*t)[{channel, role}] = o;
  }
  return Ok();
}

void ServerState::advance_head(const Key32& new_head) {
  head = new_head;
  recent_heads.push_back(new_head);
  if (recent_heads.size() > kMaxRecentHeads) {
    // Removes the whole excess from the front, so a list that was already over the limit is also
    // cut to it in one call.
    recent_heads.erase(recent_heads.begin(),
                       recent_heads.begin() + static_cast<ptrdiff_t>(recent_heads.size() -
                                                                     kMaxRecentHeads));
  }
}

// Not a plain list: admission_total is not stored but counted from the
// admissions read.
void ServerState::encode(CompactWriter& w) const { write_fields(w, fields()); }

CompactResult<ServerState> ServerState::decode(CompactReader& r) {
  ServerState s;
  ORV_TRY(read_fields(r, s.fields()));
  for (const auto& [invite, members] : s.admissions) s.admission_total += members.size();
  return s;
}

ORV_FIELD_CODEC(ServerLogPiece)

std::vector<ServerLogPiece> split_log_into_pieces(const Key32& recipient,
                                                  const std::vector<ServerLogEntry>& log) {
  std::vector<ServerLogPiece> pieces;
  size_t start = 0;
  // Must come before the loop, whose body runs at least once and would emit an empty piece.
  if (log.empty()) return pieces;
  do {
    ServerLogPiece p;
    p.recipient = recipient;
    p.first_index = static_cast<uint32_t>(start);
    // With 40 entries a piece, a log of 100 gives pieces starting at 0, 40 and 80, the last
    // holding 20. A log of 80 ends with a full second piece marked last, and no empty one follows.
    size_t end = std::min(log.size(), start + kLogPieceEntries);
    p.entries.assign(log.begin() + static_cast<ptrdiff_t>(start),
                     log.begin() + static_cast<ptrdiff_t>(end));
    p.last = end == log.size();
    pieces.push_back(std::move(p));
    start = end;
  } while (start < log.size());
  return pieces;
}

namespace server_message {
ORV_FIELD_CODEC(Op)
ORV_FIELD_CODEC(Room)
ORV_FIELD_CODEC(Delivery)
ORV_FIELD_CODEC(LogPiece)
ORV_FIELD_CODEC(LogRequest)
}  // namespace server_message

ORV_FIELD_CODEC(ServerMessage)

}  // namespace orv::records
