#include "core/engine/conversations/servers/server_ops.h"

#include <optional>

#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/server_caps.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"

namespace orv::engine {

using records::EngineError;

namespace {

// add_own_devices_to_new_server brings this account's other devices into
// the new server's room by one add commit, and hands them its Welcome and
// log, so that nothing posted in the server before the next own-device
// upkeep passes them by. The server stands whatever becomes of it: a
// device whose package cannot be had, or a commit that does not go
// through, is left to the upkeep.
void add_own_devices_to_new_server(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                   std::stop_token stop) {
  const std::vector<ClaimedPackage> own = own_device_packages(engine, session, stop);
  if (own.empty()) return;
  std::vector<EngineEvent> events;
  auto committed = commit_group_change(engine, session, server, events, {session.identity().keys.identity_key()},
                                       kCommitAttempts, add_packages_change(engine, own), stop);
  if (committed) {
    note_own_devices_added(engine, session, server, own);
    (void)flush_group_outbox(engine, session, stop);
  }
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
}

}  // namespace

Result<records::Id16, EngineError> create_server(Engine& engine, const std::string& name, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  auto nonce = crypto::random_array<16>();
  if (!nonce) return Err(EngineError::crypto());
  records::ServerOp op;
  op.kind = records::server_op::Create{name, *nonce};
  const records::SignedServerOp create = records::sign_server_op(std::move(op), session.identity().keys.signing());
  auto genesis = servers::server_genesis(create, 0);
  if (!genesis) return Err(EngineError::invalid_input("name"));
  const records::Id16 server = genesis->id;
  records::ServerRecord record;
  record.state = std::move(genesis).value();
  storage::WriteBatch batch;
  batch.add_put(kServersNamespace, server, record.to_versioned());
  batch.add_put(kServerLogNamespace, servers::id_seq_key(server, 0), records::ServerLogEntry{0, create}.to_versioned());
  ORV_TRY(register_group(engine, session, server, name, records::group_kind::Kind1{}, std::move(batch), stop));
  add_own_devices_to_new_server(engine, session, server, stop);
  return server;
}

EngineError server_op_refusal(uint32_t code) {
  constexpr uint32_t kByRankOrRight = 0x4003FC0;
  if (code <= 26 && ((kByRankOrRight >> code) & 1u) != 0) return EngineError::not_permitted();
  return EngineError::invalid_input("request");
}

namespace {

Result<records::ServerState, EngineError> ready_state(UnlockedSession& session, const records::Id16& server) {
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Err(EngineError::invalid_input("server"));
  return std::move(*state);
}

// read_past: whether this device has read the server room's stream up to
// `position`.
Result<bool, EngineError> read_past(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                    uint64_t position) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, server));
  return record.has_value() && record->cursor >= position;
}

// other_tips gives the heads of this device's log besides `head` that no
// entry builds on or names as seen, the first kMaxAlsoSeen in byte order:
// what an operation built on `head` saw on other branches. Naming them puts
// the operation after them in every member's order, so that a change made
// after seeing a revocation on another branch is judged after it.
Result<std::vector<records::Key32>, EngineError> other_tips(UnlockedSession& session, const records::Id16& server,
                                                            const records::Key32& head) {
  const servers::ServerLogIndex log(ORV_TRY(load_server_log(*session.identity().store, server)));
  std::vector<records::Key32> tips = log.tips();
  std::erase(tips, head);
  if (tips.size() > records::server_caps::kMaxAlsoSeen) tips.resize(records::server_caps::kMaxAlsoSeen);
  return tips;
}

bool is_retried(const EngineError& e) { return e == EngineError::relay(records::RelayErrorCode::kUnauthorized); }

// is_unclear: a post that ended this way may have been stored by the relay
// all the same (a lost reply, a failure after the write).
bool is_unclear(const EngineError& e) {
  return e == EngineError::relay_unreachable() || e == EngineError::relay(records::RelayErrorCode::kInternal);
}

// landed_after_all reads the server room once more after an unclear post:
// whether the operation making `head` took effect there after all. Any
// failure of that read leaves the answer unknown (false).
bool landed_after_all(Engine& engine, UnlockedSession& session, const records::Id16& server, const records::Key32& head,
                      std::vector<EngineEvent>& events, std::stop_token stop) {
  if (!catch_up_group(engine, session, server, events, stop)) return false;
  auto state = ready_state(session, server);
  return state.has_value() && servers::is_recent_head(*state, head);
}

}  // namespace

Result<void, EngineError> sign_and_post_server_op(Engine& engine, UnlockedSession& session,
                                                  const records::Id16& server, const records::ServerOpKind& kind,
                                                  std::vector<EngineEvent>& events, std::stop_token stop) {
  std::optional<EngineError> last;
  // An accepted post not yet read back: its stream position and the head
  // it leads to.
  std::optional<std::pair<uint64_t, records::Key32>> awaiting;
  for (int attempt = 0; attempt < kServerOpAttempts; ++attempt) {
    ORV_TRY(catch_up_group(engine, session, server, events, stop));
    records::ServerState state = ORV_TRY(ready_state(session, server));
    if (awaiting) {
      if (servers::is_recent_head(state, awaiting->second)) return Ok();
      // Still unread: the stream is read on in the next attempt, and
      // nothing new is posted meanwhile.
      if (!ORV_TRY(read_past(engine, session, server, awaiting->first))) continue;
      awaiting.reset();
    }
    records::ServerOp op;
    op.server = server;
    op.prev_head = state.head;
    op.kind = kind;
    op.also_seen = ORV_TRY(other_tips(session, server, state.head));
    const records::SignedServerOp signed_op = records::sign_server_op(std::move(op), session.identity().keys.signing());
    const servers::Verdict trial = servers::check_server_op(state, signed_op);
    if (!trial) return Err(server_op_refusal(trial.error().code));
    const records::Key32 head = servers::next_server_log_head(state.head, signed_op);
    auto posted = post_to_channel(engine, session, server, records::ServerMessage{records::server_message::Op{signed_op}},
                                  std::nullopt, events, stop);
    if (!posted) {
      // A post whose answer was lost may still have been taken: what the
      // room shows decides, so that a done change is not answered as failed
      // (and made twice by a user who tries again).
      if (is_unclear(posted.error()) && landed_after_all(engine, session, server, head, events, stop)) return Ok();
      if (!is_retried(posted.error())) return Err(posted.error());
      last = posted.error();
      continue;
    }
    records::ServerState after = ORV_TRY(ready_state(session, server));
    if (servers::is_recent_head(after, head)) return Ok();
    last = EngineError::relay(records::RelayErrorCode::kConflict);
    if (!ORV_TRY(read_past(engine, session, server, *posted))) awaiting.emplace(*posted, head);
  }
  return Err(last.value_or(EngineError::relay(records::RelayErrorCode::kConflict)));
}

Result<void, EngineError> run_server_op(Engine& engine, const records::Id16& server, const records::ServerOpKind& kind,
                                        std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  std::vector<EngineEvent> events;
  auto result = sign_and_post_server_op(engine, session, server, kind, events, stop);
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  return result;
}

}  // namespace orv::engine
