#include "core/records/server_state.h"

namespace orv::records {

namespace {
void id_set(CompactWriter& w, const std::set<Id16>& s) { write_set(w, s, item::id16); }
CompactResult<std::set<Id16>> read_id_set(CompactReader& r) { return read_set(r, item::read_id16); }
void key_set(CompactWriter& w, const std::set<Key32>& s) { write_set(w, s, item::key32); }
CompactResult<std::set<Key32>> read_key_set(CompactReader& r) {
  return read_set(r, item::read_key32);
}
CompactResult<std::pair<Id16, Id16>> read_id_pair(CompactReader& r) {
  Id16 a = ORV_TRY(r.fixed_array<16>());
  Id16 b = ORV_TRY(r.fixed_array<16>());
  return std::make_pair(a, b);
}

// The role map's bytes are a map's: count, then key and value ascending.
void write_roles(CompactWriter& w, const FlatMap<Id16, ServerRole, BytewiseLess>& roles) {
  w.length(roles.size());
  for (const auto& [id, role] : roles) {
    w.fixed(id);
    role.encode(w);
  }
}
// The override table's bytes are those of one map keyed by (channel, role).
void write_overrides(CompactWriter& w, const OverrideTable& t) {
  w.length(t.size());
  for (const auto& [channel, run] : t.by_channel()) {
    for (const auto& [role, o] : run) {
      w.fixed(channel);
      w.fixed(role);
      o.encode(w);
    }
  }
}
}  // namespace

RoleOverride& OverrideTable::operator[](const Key& key) {
  ChannelOverrides& run = runs_[key.first];
  auto [it, inserted] = run.emplace(key.second);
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

void ServerChannel::encode(CompactWriter& w) const {
  w.text(name);
  write_enum(w, kind);
  write_optional(w, parent, item::id16);
  w.boolean(is_private);
}

CompactResult<ServerChannel> ServerChannel::decode(CompactReader& r) {
  ServerChannel c;
  c.name = ORV_TRY(r.text());
  c.kind = ORV_TRY(read_enum<ChannelKind>(r, kChannelKindCount));
  c.parent = ORV_TRY(read_optional(r, item::read_id16));
  c.is_private = ORV_TRY(r.boolean());
  return c;
}

void ServerRole::encode(CompactWriter& w) const {
  w.text(name);
  w.u32(permissions);
}

CompactResult<ServerRole> ServerRole::decode(CompactReader& r) {
  ServerRole x;
  x.name = ORV_TRY(r.text());
  x.permissions = ORV_TRY(r.u32());
  return x;
}

void RoleOverride::encode(CompactWriter& w) const {
  w.u32(allow);
  w.u32(deny);
}

CompactResult<RoleOverride> RoleOverride::decode(CompactReader& r) {
  RoleOverride o;
  o.allow = ORV_TRY(r.u32());
  o.deny = ORV_TRY(r.u32());
  return o;
}

void ServerState::advance_head(const Key32& new_head) {
  head = new_head;
  recent_heads.push_back(new_head);
  if (recent_heads.size() > kMaxRecentHeads) {
    recent_heads.erase(recent_heads.begin(),
                       recent_heads.begin() + static_cast<ptrdiff_t>(recent_heads.size() -
                                                                     kMaxRecentHeads));
  }
}

void ServerState::encode(CompactWriter& w) const {
  w.fixed(id);
  w.fixed(owner);
  w.text(name);
  write_map(w, channels, item::id16, write_record<ServerChannel>);
  write_roles(w, roles);
  write_map(w, member_roles, item::key32, id_set);
  write_overrides(w, overrides);
  write_set(w, banned, item::key32);
  write_map(w, pins, item::id16, id_set);
  write_map(w, admissions, item::key32, key_set);
  write_map(w, emoji, item::id16, write_record<CustomEmojiEntry>);
  w.u64(last_seq);
  w.fixed(head);
  write_sequence(w, recent_heads, item::key32);
}

CompactResult<ServerState> ServerState::decode(CompactReader& r) {
  ServerState s;
  s.id = ORV_TRY(r.fixed_array<16>());
  s.owner = ORV_TRY(r.fixed_array<32>());
  s.name = ORV_TRY(r.text());
  s.channels = ORV_TRY(read_map(r, item::read_id16, read_record<ServerChannel>));
  // Read as maps so a repeated key resolves as for every other map (the
  // later entry wins), then laid out flat in the same order.
  for (auto& [id, role] : ORV_TRY(read_map(r, item::read_id16, read_record<ServerRole>))) {
    s.roles.insert_or_assign(id, std::move(role));
  }
  s.member_roles = ORV_TRY(read_map(r, item::read_key32, read_id_set));
  for (const auto& [key, o] : ORV_TRY(read_map(r, read_id_pair, read_record<RoleOverride>))) s.overrides[key] = o;
  s.banned = ORV_TRY(read_set(r, item::read_key32));
  s.pins = ORV_TRY(read_map(r, item::read_id16, read_id_set));
  s.admissions = ORV_TRY(read_map(r, item::read_key32, read_key_set));
  s.emoji = ORV_TRY(read_map(r, item::read_id16, read_record<CustomEmojiEntry>));
  s.last_seq = ORV_TRY(r.u64());
  s.head = ORV_TRY(r.fixed_array<32>());
  s.recent_heads = ORV_TRY(read_sequence(r, item::read_key32));
  for (const auto& [invite, members] : s.admissions) s.admission_total += members.size();
  return s;
}

void ServerLogPiece::encode(CompactWriter& w) const {
  w.fixed(recipient);
  w.u32(first_index);
  write_log_entries(w, entries);
  w.boolean(last);
}

CompactResult<ServerLogPiece> ServerLogPiece::decode(CompactReader& r) {
  ServerLogPiece p;
  p.recipient = ORV_TRY(r.fixed_array<32>());
  p.first_index = ORV_TRY(r.u32());
  p.entries = ORV_TRY(read_log_entries(r));
  p.last = ORV_TRY(r.boolean());
  return p;
}

std::vector<ServerLogPiece> split_log_into_pieces(const Key32& recipient,
                                                  const std::vector<ServerLogEntry>& log) {
  std::vector<ServerLogPiece> pieces;
  size_t start = 0;
  if (log.empty()) return pieces;
  do {
    ServerLogPiece p;
    p.recipient = recipient;
    p.first_index = static_cast<uint32_t>(start);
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
void Op::encode(CompactWriter& w) const { op.encode(w); }
CompactResult<Op> Op::decode(CompactReader& r) {
  Op x;
  x.op = ORV_TRY(SignedServerOp::decode(r));
  return x;
}
void Room::encode(CompactWriter& w) const { op.encode(w); }
CompactResult<Room> Room::decode(CompactReader& r) {
  Room x;
  x.op = ORV_TRY(RoomOp::decode(r));
  return x;
}
void Delivery::encode(CompactWriter& w) const {
  w.fixed(channel);
  w.fixed(recipient);
  item.encode(w);
}
CompactResult<Delivery> Delivery::decode(CompactReader& r) {
  Delivery x;
  x.channel = ORV_TRY(r.fixed_array<16>());
  x.recipient = ORV_TRY(r.fixed_array<32>());
  x.item = ORV_TRY(OutboxItem::decode(r));
  return x;
}
void LogPiece::encode(CompactWriter& w) const { piece.encode(w); }
CompactResult<LogPiece> LogPiece::decode(CompactReader& r) {
  LogPiece x;
  x.piece = ORV_TRY(ServerLogPiece::decode(r));
  return x;
}
void LogRequest::encode(CompactWriter& w) const { w.fixed(requester); }
CompactResult<LogRequest> LogRequest::decode(CompactReader& r) {
  LogRequest x;
  x.requester = ORV_TRY(r.fixed_array<32>());
  return x;
}
}  // namespace server_message

void ServerMessage::encode(CompactWriter& w) const { write_variant(w, v); }

CompactResult<ServerMessage> ServerMessage::decode(CompactReader& r) {
  ServerMessage m;
  ORV_TRY(read_variant_into(r, m.v));
  return m;
}

}  // namespace orv::records
