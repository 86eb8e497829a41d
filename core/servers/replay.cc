#include "core/servers/replay.h"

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

std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries,
                                                 const std::optional<Key32>& through) {
  std::set<Key32> kicked;
  auto take = [&kicked](const records::SignedServerOp& op) {
    if (const auto* k = std::get_if<records::server_op::Kick>(&op.body.kind)) kicked.insert(k->member);
    if (const auto* a = std::get_if<records::server_op::Admit>(&op.body.kind)) kicked.erase(a->member);
  };
  if (!through) {
    for (const ServerLogEntry& e : entries) take(e.op);
    return kicked;
  }
  if (entries.empty()) return std::nullopt;
  Key32 at = next_server_log_head(Key32{}, entries.front().op);
  if (at == *through) return kicked;
  for (size_t i = 1; i < entries.size(); ++i) {
    const records::SignedServerOp& op = entries[i].op;
    if (op.body.prev_head != at) continue;
    take(op);
    at = next_server_log_head(at, op);
    if (at == *through) return kicked;
  }
  return std::nullopt;
}

}  // namespace orv::servers
