/*
 * Vets a list of identities against a server's group and its log state, then commits the remaining
 * newcomers to the group. The whole run sits under one session lock: the group is caught up, the
 * names are checked against what that left in the store, and the commit follows. Events gathered
 * on the way are emitted before the result is looked at, and the outbox is flushed last.
 */
#include "core/engine/conversations/servers/add_to_server.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/servers/permissions.h"

namespace orv::engine {

using records::EngineError;
using records::Key32;

namespace {

// newcomers_of checks everything up to the commit and gives the names to
// add, in ascending order.
Result<std::vector<Key32>, EngineError> newcomers_of(Engine& engine, UnlockedSession& session,
                                                    const records::Id16& server, std::vector<Key32> members) {
  std::vector<Key32> present;
  {
    // The handle lives only in this block; the identities in present outlive it for the filtering
    // below.
    GroupHandle h = ORV_TRY(open_group(engine, session, server));
    if (h.record.kind_index() != GroupKindIndex::kServer) return Err(EngineError::invalid_input("server"));
    present = group_member_identities(h.group);
  }
  storage::Store& store = *session.identity().store;
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, server));
  if (!state) return Err(EngineError::invalid_input("server"));
  if ((servers::server_permissions(*state, session.identity().keys.identity_key()) & servers::perm::kInvite) == 0) {
    return Err(EngineError::not_permitted());
  }
  // Sorting puts duplicates side by side for unique: C, A, C, B becomes A, B, C, and with B
  // already present, A, C is left. The binary search also relies on present being in ascending
  // order.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  std::erase_if(members, [&](const Key32& m) { return std::binary_search(present.begin(), present.end(), m); });
  if (members.empty()) return Err(EngineError::invalid_input("members"));
  // Present members are gone by now, so a ban refuses the call only for someone who would be
  // added.
  if (std::any_of(members.begin(), members.end(), [&](const Key32& m) { return servers::is_banned(*state, m); })) {
    return Err(EngineError::invalid_input("members"));
  }
  // A log of exactly the cap still passes.
  if (ORV_TRY(load_server_log(store, server)).size() > engine.newcomer_log_cap()) {
    return Err(EngineError::not_permitted());
  }
  return members;
}

}  // namespace

Result<void, EngineError> add_to_server(Engine& engine, const records::Id16& server, std::vector<Key32> members,
                                        std::stop_token stop, std::vector<Key32>* unreachable) {
  // Cleared before the first step that can fail, so names from an earlier call never survive an
  // error.
  if (unreachable != nullptr) unreachable->clear();
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  std::vector<EngineEvent> events;
  // ORV_TRY returns from this lambda only, so a failed step still reaches the event loop below.
  auto added = [&]() -> Result<void, EngineError> {
    ORV_TRY(catch_up_group(engine, session, server, events, stop));
    const std::vector<Key32> newcomers = ORV_TRY(newcomers_of(engine, session, server, std::move(members)));
    return add_group_members(engine, session, server, newcomers, events, stop, unreachable);
  }();
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  if (!added) return added;
  (void)flush_group_outbox(engine, session, stop);
  return Ok();
}

}  // namespace orv::engine
