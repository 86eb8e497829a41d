#include "core/records/server_records.h"

namespace orv::records {

namespace {
// Written in held_since_ms's place when settled_through follows and the
// held messages' clock has not started yet.
constexpr uint64_t kNoHeldSince = ~uint64_t{0};
}  // namespace

void QueuedServerMessage::encode(CompactWriter& w) const {
  w.u64(seq);
  w.fixed(sender);
  w.fixed(sender_device);
  message.encode(w);
}

CompactResult<QueuedServerMessage> QueuedServerMessage::decode(CompactReader& r) {
  QueuedServerMessage q;
  q.seq = ORV_TRY(r.u64());
  q.sender = ORV_TRY(r.fixed_array<32>());
  q.sender_device = ORV_TRY(r.fixed_array<16>());
  q.message = ORV_TRY(ServerMessage::decode(r));
  return q;
}

bool ServerRecord::hold(QueuedServerMessage message, uint64_t now_ms) {
  const size_t cap = state ? server_caps::kHeldWithState : server_caps::kHeldWithoutState;
  const size_t byte_cap = state ? server_caps::kHeldBytesWithState : server_caps::kHeldBytesWithoutState;
  if (held.size() >= cap) return false;
  size_t bytes = versioned_size(message);
  for (const QueuedServerMessage& q : held) {
    if (bytes > byte_cap) break;
    bytes += versioned_size(q);
  }
  if (bytes > byte_cap) return false;
  if (held.empty()) held_since_ms = now_ms;
  held.push_back(std::move(message));
  return true;
}

std::vector<QueuedServerMessage> ServerRecord::take_held() {
  std::vector<QueuedServerMessage> out = std::move(held);
  held.clear();
  held_since_ms.reset();
  return out;
}

bool ServerRecord::expire_held(uint64_t now_ms) {
  if (held.empty()) {
    const bool had = held_since_ms.has_value();
    held_since_ms.reset();
    return had;
  }
  if (!held_since_ms) {
    held_since_ms = now_ms;
    return true;
  }
  if (now_ms < *held_since_ms || now_ms - *held_since_ms <= server_caps::kHeldServerMessageMs) return false;
  take_held();
  return true;
}

void ServerRecord::encode(CompactWriter& w) const {
  write_optional(w, state);
  write_log_entries(w, collected_ops);
  write_optional(w, collecting_from, item::key32);
  write_sequence(w, held);
  w.boolean(joined);
  write_optional(w, log_source, item::key32);
  write_enum(w, log_request);
  write_optional(w, log_requested_at_ms, item::u64);
  const uint64_t settled_default = state ? state->last_seq : 0;
  if (settled_through != settled_default) {
    if (!held.empty()) w.u64(held_since_ms.value_or(kNoHeldSince));
    w.u64(settled_through);
  } else if (held_since_ms && !held.empty()) {
    w.u64(*held_since_ms);
  }
}

CompactResult<ServerRecord> ServerRecord::decode(CompactReader& r) {
  ServerRecord s;
  s.state = ORV_TRY(read_optional<ServerState>(r));
  s.collected_ops = ORV_TRY(read_log_entries(r));
  s.collecting_from = ORV_TRY(read_optional(r, item::read_key32));
  s.held = ORV_TRY(read_sequence<QueuedServerMessage>(r));
  s.joined = ORV_TRY(r.boolean());
  s.log_source = ORV_TRY(read_optional(r, item::read_key32));
  s.log_request = ORV_TRY(read_enum<LogRequestState>(r, 3));
  s.log_requested_at_ms = ORV_TRY(read_optional(r, item::read_u64));
  if (!r.at_end() && !s.held.empty()) {
    const uint64_t since = ORV_TRY(r.u64());
    if (since != kNoHeldSince) s.held_since_ms = since;
  }
  const uint64_t settled_default = s.state ? s.state->last_seq : 0;
  s.settled_through = settled_default;
  if (!r.at_end()) {
    s.settled_through = ORV_TRY(r.u64());
    // Written only when it differs from the default: anything else is a
    // byte left over, refused as every record refuses one.
    if (s.settled_through == settled_default) return Err(CompactError::kInvalidValue);
  }
  return s;
}

void HeldChannelPost::encode(CompactWriter& w) const {
  w.u64(held_at_ms);
  w.u64(seq);
  w.fixed(sender);
  w.fixed(sender_device);
  w.fixed(head);
  post.encode(w);
}

CompactResult<HeldChannelPost> HeldChannelPost::decode(CompactReader& r) {
  HeldChannelPost h;
  h.held_at_ms = ORV_TRY(r.u64());
  h.seq = ORV_TRY(r.u64());
  h.sender = ORV_TRY(r.fixed_array<32>());
  h.sender_device = ORV_TRY(r.fixed_array<16>());
  h.head = ORV_TRY(r.fixed_array<32>());
  h.post = ORV_TRY(RoomOp::decode(r));
  return h;
}

void PendingJoin::encode(CompactWriter& w) const {
  w.fixed(server);
  w.fixed(identity);
  w.fixed(request_id);
  w.fixed(reply_secret);
  w.u64(created_at_ms);
}

CompactResult<PendingJoin> PendingJoin::decode(CompactReader& r) {
  PendingJoin p;
  p.server = ORV_TRY(r.fixed_array<16>());
  p.identity = ORV_TRY(r.fixed_array<32>());
  p.request_id = ORV_TRY(r.fixed_array<16>());
  ByteView secret = ORV_TRY(r.fixed(32));
  p.reply_secret = SecretArray<32>::from(secret);
  p.created_at_ms = ORV_TRY(r.u64());
  return p;
}

}  // namespace orv::records
