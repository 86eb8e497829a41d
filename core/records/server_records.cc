#include "core/records/server_records.h"

namespace orv::records {

namespace {
// Written in held_since_ms's place when settled_through follows and the
// held messages' clock has not started yet.
constexpr uint64_t kNoHeldSince = ~uint64_t{0};

// leading_fields are the fields every ServerRecord writes, in order.
template <typename R>
auto leading_fields(R& s) {
  return fields::list(s.state, s.collected_ops, s.collecting_from, s.held, s.joined, s.log_source,
                      s.log_request, s.log_requested_at_ms);
}
}  // namespace

ORV_FIELD_CODEC(QueuedServerMessage)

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

// Not a plain list: held_since_ms and settled_through are trailing fields
// written only when they carry something, and settled_through is refused when
// written equal to what its absence reads as.
void ServerRecord::encode(CompactWriter& w) const {
  write_fields(w, leading_fields(*this));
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
  ORV_TRY(read_fields(r, leading_fields(s)));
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

ORV_FIELD_CODEC(HeldChannelPost)
ORV_FIELD_CODEC(PendingJoin)

}  // namespace orv::records
