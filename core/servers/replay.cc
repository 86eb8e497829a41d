#include "core/servers/replay.h"

#include <functional>
#include <map>

#include "core/servers/derive.h"
#include "core/servers/state_machine.h"

namespace orv::servers {

Result<ReplayOutcome, ReplayError> replay_server_log(std::span<const ServerLogEntry> entries,
                                                     const std::optional<Key32>& stop) {
  if (entries.empty()) return Err(ReplayError{replay_error::kEmpty, 0});
  if (!std::holds_alternative<records::server_op::Create>(entries[0].op.body.kind)) {
    return Err(ReplayError{replay_error::kNotCreation, 0});
  }
  auto genesis = server_genesis(entries[0].op, entries[0].seq);
  if (!genesis.has_value()) {
    if (genesis.error() == refusal::kBadSignature) return Err(ReplayError{replay_error::kBadSignature, 0});
    return Err(ReplayError{replay_error::kWrongServer, 0});
  }
  ReplayOutcome out;
  out.state = std::move(genesis).value();
  out.applied.push_back(0);
  if (stop && *stop == out.state.head) {
    out.reached = true;
    return out;
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    const ServerLogEntry& e = entries[i];
    auto payload = internal::verified_payload(e.op);
    if (!payload.has_value()) return Err(ReplayError{replay_error::kBadSignature, i});
    if (e.op.body.server != out.state.id) return Err(ReplayError{replay_error::kWrongServer, 0});
    if (e.seq <= out.state.last_seq) return Err(ReplayError{replay_error::kOutOfOrder, i});
    if (!is_recent_head(out.state, e.op.body.prev_head)) return Err(ReplayError{replay_error::kUnknownHead, i});
    auto v = internal::apply_checked(out.state, e.op, *payload, e.seq);
    if (!v.has_value()) {
      out.refused.push_back(RefusedEntry{e.seq, v.error().code, v.error().detail});
      continue;
    }
    out.applied.push_back(i);
    if (stop && *stop == out.state.head) {
      out.reached = true;
      return out;
    }
  }
  return out;
}

Result<records::ServerState, ReplayError> replay_server_log_for(const Id16& expected,
                                                                std::span<const ServerLogEntry> entries) {
  ReplayOutcome out = ORV_TRY(replay_server_log(entries));
  if (out.state.id != expected) return Err(ReplayError{replay_error::kWrongServer, 0});
  return std::move(out.state);
}

Result<std::optional<records::ServerState>, ReplayError> replay_server_log_to(
    std::span<const ServerLogEntry> entries, const Key32& stop) {
  ReplayOutcome out = ORV_TRY(replay_server_log(entries, stop));
  if (!out.reached) return std::optional<records::ServerState>();
  return std::optional<records::ServerState>(std::move(out.state));
}

bool ServerLogCursor::step() {
  if (failed_ || next_ >= entries_.size()) return false;
  const ServerLogEntry& e = entries_[next_];
  ++replayed_;
  if (next_ == 0) {
    auto genesis = std::holds_alternative<records::server_op::Create>(e.op.body.kind)
                       ? server_genesis(e.op, e.seq)
                       : Result<records::ServerState, uint32_t>(Err(refusal::kWrongServer));
    if (!genesis.has_value()) {
      failed_ = true;
      return false;
    }
    state_ = std::move(genesis).value();
    last_applied_ = true;
    ++next_;
    return true;
  }
  records::ServerState& s = *state_;
  auto payload = internal::verified_payload(e.op);
  if (!payload.has_value() || e.op.body.server != s.id || e.seq <= s.last_seq || !is_recent_head(s, e.op.body.prev_head)) {
    failed_ = true;
    return false;
  }
  last_applied_ = internal::apply_checked(s, e.op, *payload, e.seq).has_value();
  if (last_applied_) note_kick_or_admission(kicked_, e.op);
  ++next_;
  return true;
}

const records::ServerState* ServerLogCursor::advance_to(size_t index, const Key32& head) {
  if (index + 1 < next_ || index >= entries_.size()) return nullptr;
  while (next_ <= index) {
    if (!step()) return nullptr;
  }
  if (failed_ || !last_applied_ || state_->head != head) return nullptr;
  return &*state_;
}

void note_kick_or_admission(std::set<Key32>& kicked, const records::SignedServerOp& op) {
  if (const auto* k = std::get_if<records::server_op::Kick>(&op.body.kind)) kicked.insert(k->member);
  if (const auto* a = std::get_if<records::server_op::Admit>(&op.body.kind)) kicked.erase(a->member);
}

namespace {

// for_each_effective calls `take` with every entry after the Create that
// took effect up to `head`, in log order; false when the log never reaches
// `head`.
bool for_each_effective(std::span<const ServerLogEntry> entries, const Key32& head,
                        const std::function<void(const records::SignedServerOp&)>& take) {
  if (entries.empty()) return false;
  // The last entry that builds on each head: a head some later entry builds
  // on is one the log went on from.
  std::map<Key32, size_t> built_on;
  for (size_t i = 1; i < entries.size(); ++i) built_on[entries[i].op.body.prev_head] = i;
  Key32 at = next_server_log_head(Key32{}, entries.front().op);
  if (at == head) return true;
  for (size_t i = 1; i < entries.size(); ++i) {
    const records::SignedServerOp& op = entries[i].op;
    if (op.body.prev_head != at) continue;
    const Key32 next = next_server_log_head(at, op);
    if (next != head) {
      auto it = built_on.find(next);
      if (it == built_on.end() || it->second <= i) continue;
    }
    take(op);
    at = next;
    if (at == head) return true;
  }
  return false;
}

}  // namespace

std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries, const Key32& head) {
  std::set<Key32> kicked;
  if (!for_each_effective(entries, head, [&](const records::SignedServerOp& op) { note_kick_or_admission(kicked, op); })) {
    return std::nullopt;
  }
  return kicked;
}

std::optional<Key32> removed_by(std::span<const ServerLogEntry> entries, const Key32& head, const Key32& member) {
  std::optional<Key32> by;
  const bool reached = for_each_effective(entries, head, [&](const records::SignedServerOp& op) {
    const auto* kick = std::get_if<records::server_op::Kick>(&op.body.kind);
    const auto* ban = std::get_if<records::server_op::Ban>(&op.body.kind);
    const auto* admit = std::get_if<records::server_op::Admit>(&op.body.kind);
    if ((kick != nullptr && kick->member == member) || (ban != nullptr && ban->member == member)) by = op.signer;
    if (admit != nullptr && admit->member == member) by.reset();
  });
  return reached ? by : std::nullopt;
}

}  // namespace orv::servers
