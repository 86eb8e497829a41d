#include "core/engine/conversations/servers/server_upkeep.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/channel_welcome.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/conversations/servers/membership.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_intake.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/conversations/servers/server_removals.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/group_leaves.h"
#include "core/servers/permissions.h"

namespace orv::engine {

namespace {

using records::EngineError;
namespace caps = records::server_caps;

StepResult answer_log_requests(Engine& engine, UnlockedSession& session, const records::Id16& server,
                               std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  std::vector<records::Key32> askers;
  {
    auto listed = store.kv_list(kServerLogAskedNamespace);
    if (!listed) return Err(storage::store_engine_error(listed.error()));
    for (const storage::KvEntry& e : *listed) {
      const ByteView key = e.key.span();
      if (key.size() != 48 || !std::equal(server.begin(), server.end(), key.begin())) continue;
      records::Key32 asker{};
      std::copy(key.begin() + 16, key.end(), asker.begin());
      askers.push_back(asker);
    }
  }
  if (askers.empty()) return Ok();
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, server));
  if (!state) return Ok();
  const records::Key32 self = session.identity().keys.identity_key();
  const bool may_answer = servers::may_invite(*state, self);
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_mls_group(context, server));
  const std::vector<records::Key32> members = group_member_identities(group);
  for (const records::Key32& asker : askers) {
    const bool member = std::binary_search(members.begin(), members.end(), asker);
    const auto answered_key = servers::server_member_key(server, asker);
    bool answer = may_answer && member && !servers::is_banned(*state, asker);
    if (answer) {
      // The log has not changed since this asker was sent it: another copy
      // would tell it nothing, and costs every member of the room a fetch.
      // A damaged mark (counted by the read) is as none: the log goes once
      // more, and the mark written after it replaces the row.
      auto answered = store.kv_get(kServerLogAnsweredNamespace, answered_key);
      if (!answered && answered.error() != storage::StoreError::kCorrupt) {
        return Err(storage::store_engine_error(answered.error()));
      }
      const ByteView head(state->head.data(), state->head.size());
      if (answered && answered->has_value() && std::ranges::equal((*answered)->span(), head)) answer = false;
    }
    if (answer) {
      if (!send_server_log(engine, session, server, asker, stop)) continue;
      if (!store.kv_put(kServerLogAnsweredNamespace, answered_key, ByteView(state->head.data(), state->head.size()))) {
        return Err(EngineError::storage());
      }
    }
    if (!store.kv_delete(kServerLogAskedNamespace, servers::server_member_key(server, asker))) {
      return Err(EngineError::storage());
    }
  }
  return Ok();
}

StepResult write_record(UnlockedSession& session, const records::Id16& server, const records::ServerRecord& r) {
  if (!session.identity().store->kv_put(kServersNamespace, server, r.to_versioned())) return Err(EngineError::storage());
  return Ok();
}

// mend_damaged_log_rows drops the damaged rows of the log the store can
// name, once what stands in for them is written. Whose server such a row
// held cannot be told (its key is sealed with it), so every server this
// device holds a state of is first marked as wanting the log, in one
// commit: the members hold every entry and hand them over on request, and
// those this device lacks join its own. A server already asking keeps its
// request, whose answer holds the entry too. Only then are the rows
// dropped, so a restart in between meets them again and marks again; one
// dropped is not met, counted or asked for again.
StepResult mend_damaged_log_rows(storage::Store& store, const std::vector<storage::Index>& rows) {
  auto listed = store.kv_list(kServersNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  storage::WriteBatch batch;
  for (const storage::KvEntry& e : *listed) {
    auto record = records::ServerRecord::from_versioned(e.value.span());
    if (!record || !record->state || record->log_request != records::LogRequestState::kNone) continue;
    record->log_request = records::LogRequestState::kWanted;
    batch.add_put(kServersNamespace, e.key.span(), record->to_versioned());
  }
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  for (const storage::Index& row : rows) {
    if (auto dropped = store.kv_drop_damaged(kServerLogNamespace, row); !dropped) {
      return Err(storage::store_engine_error(dropped.error()));
    }
  }
  return Ok();
}

StepResult ask_for_log(Engine& engine, UnlockedSession& session, const records::Id16& server, std::stop_token stop) {
  records::ServerRecord record = ORV_TRY(get_server_record(*session.identity().store, server));
  const uint64_t now = engine.now_ms();
  const records::ServerMessage request{records::server_message::LogRequest{session.identity().keys.identity_key()}};
  if (!record.state) {
    // A newcomer whose first log never came: the first pass notes the
    // time, later ones ask whenever the interval has passed without a
    // transfer under way. Any member who may hand the log over can answer,
    // so a newcomer whose log source has gone still gets its log.
    if (!record.joined) return Ok();
    if (!record.log_requested_at_ms) {
      record.log_requested_at_ms = now;
      return write_record(session, server, record);
    }
    const uint64_t at = *record.log_requested_at_ms;
    if (record.collecting_from || now < at || now - at < caps::kLogRequestIntervalMs) return Ok();
    ORV_TRY(post_server_message(engine, session, server, request, stop));
    record.log_requested_at_ms = now;
    return write_record(session, server, record);
  }
  if (record.log_request == records::LogRequestState::kNone) {
    // A damaged row of the log may have held one of this server's entries:
    // the members hold them all and hand them over on request, and the
    // entries this device lacks join its own. A row the store names is
    // dropped once the request it stands for is written; damage it cannot
    // name (a damaged page) has the log asked for at most once an interval
    // while it is met.
    size_t damaged = 0;
    std::vector<storage::Index> rows;
    ORV_TRY(load_server_log(*session.identity().store, server, &damaged, &rows));
    if (!rows.empty()) {
      ORV_TRY(mend_damaged_log_rows(*session.identity().store, rows));
      record = ORV_TRY(get_server_record(*session.identity().store, server));
    }
    const bool waited = !record.log_requested_at_ms || (now >= *record.log_requested_at_ms &&
                                                        now - *record.log_requested_at_ms >= caps::kLogRequestIntervalMs);
    if (damaged > rows.size() && waited) record.log_request = records::LogRequestState::kWanted;
  }
  if (record.log_request != records::LogRequestState::kWanted) return Ok();
  ORV_TRY(post_server_message(engine, session, server, request, stop));
  record.log_request = records::LogRequestState::kSent;
  record.log_requested_at_ms = now;
  return write_record(session, server, record);
}

}  // namespace

StepResult server_upkeep(Engine& engine, UnlockedSession& session, const records::Id16& room,
                         std::vector<EngineEvent>& events, std::stop_token stop) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record || record->state != GroupState::kActive) return Ok();
  if (record->kind_index() == GroupKindIndex::kConversation) return Ok();
  ORV_TRY(remove_from_server_groups(engine, session, events, room, stop));
  if (record->kind_index() == GroupKindIndex::kChannel) return fill_channel_group(engine, session, events, room, stop);
  ORV_TRY(answer_log_requests(engine, session, room, stop));
  return ask_for_log(engine, session, room, stop);
}

CommitVerdict EngineServerSteps::vet_group_commit(Engine&, UnlockedSession& session, const GroupRecord& record,
                                                const CommitSummary& summary, const DeviceListMap& lists,
                                                bool server_caught_up) {
  storage::Store& store = *session.identity().store;
  std::optional<records::ServerState> state;
  records::Id16 server = record.room;
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) server = channel->server;
  if (auto stored = server_state_of(store, server)) state = std::move(stored).value();
  return vet_commit_removals(record, state, summary, PassSoFar{}, lists, server_caught_up, store);
}

std::unique_ptr<ServerPage> EngineServerSteps::open_server_page(Engine& engine, UnlockedSession& session,
                                                                const GroupRecord& record) {
  return engine::open_server_page(engine, session, record);
}

Result<std::vector<records::Key32>, records::EngineError> EngineServerSteps::check_own_commit(
    Engine& engine, UnlockedSession& session, const GroupRecord& record, const mls::Group& group,
    const std::vector<records::Key32>& members_before, storage::WriteBatch& batch) {
  return check_own_server_commit(engine, session, record, members_before, added_since(group, members_before), batch);
}

void EngineServerSteps::release_owed_removals(Engine&, UnlockedSession& session, const records::Id16& room,
                                              const std::vector<records::Key32>& who) {
  for (const records::Key32& w : who) {
    (void)session.identity().store->kv_delete(kServerOwedNamespace, servers::server_member_key(room, w));
  }
}

StepResult EngineServerSteps::send_channel_welcome(Engine& engine, UnlockedSession& session,
                                                   const records::Key32& recipient, const records::Id16& server,
                                                   const records::Id16& channel, const records::OutboxItem& item,
                                                   std::stop_token stop) {
  return send_outbox_server_message(engine, session, recipient, server, channel, item, stop);
}

StepResult EngineServerSteps::send_server_log(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                              const records::Key32& recipient, std::stop_token stop) {
  return engine::send_server_log(engine, session, server, recipient, stop);
}

}  // namespace orv::engine
