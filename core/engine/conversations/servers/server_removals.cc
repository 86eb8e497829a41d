/*
 * Takes members out of a server's group rooms from a stored list of owed removals, so work that
 * fails or lacks rights can be picked up by a later call. One path settles a single room: it reads
 * that room's entries, drops the moot ones, checks this identity's rights and commits the rest.
 * The other posts a server operation and then runs that path over the server's room and its active
 * channel rooms, under one session lock.
 */
#include "core/engine/conversations/servers/server_removals.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/conversations/servers/membership.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/conversations/servers/server_ops.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"

namespace orv::engine {

namespace {

using records::EngineError;
using records::Key32;

bool contains(const std::vector<Key32>& list, const Key32& who) {
  return std::find(list.begin(), list.end(), who) != list.end();
}

StepResult forget(storage::Store& store, const records::Id16& room, const Key32& who) {
  if (!store.kv_delete(kServerOwedNamespace, servers::server_member_key(room, who))) {
    return Err(EngineError::storage());
  }
  return Ok();
}

}  // namespace

Result<void, EngineError> remove_from_server_groups(Engine& engine, UnlockedSession& session,
                                                    std::vector<EngineEvent>& events, const records::Id16& room,
                                                    std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  std::vector<Key32> owed;
  {
    // The listing spans every room's entries, so the loop picks out this room's by key prefix.
    auto listed = store.kv_list(kServerOwedNamespace);
    if (!listed) return Err(storage::store_engine_error(listed.error()));
    for (const storage::KvEntry& e : *listed) {
      const ByteView key = e.key.span();
      // A key is 16 bytes of room id followed by 32 of identity, 48 in all; bytes 16 to 47 become
      // `who`.
      if (key.size() != 48 || !std::equal(room.begin(), room.end(), key.begin())) continue;
      Key32 who{};
      std::copy(key.begin() + 16, key.end(), who.begin());
      if (!contains(owed, who)) owed.push_back(who);
    }
  }
  if (owed.empty()) return Ok();

  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record || record->kind_index() == GroupKindIndex::kConversation) return Ok();
  const bool channel_room = record->kind_index() == GroupKindIndex::kChannel;
  // Rights are held on the server, so a channel room looks up its parent, while a server's own
  // room id is the server id.
  const records::Id16 server =
      channel_room ? std::get<records::group_kind::Channel>(record->kind).server : record->room;

  std::vector<Key32> members;
  {
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    members = group_member_identities(group);
  }
  const Key32 self = session.identity().keys.identity_key();
  std::vector<Key32> removals;
  for (const Key32& who : owed) {
    // An MLS member cannot commit its own removal, hence the self test. The binary search needs
    // `members` in ascending order. With A, self and C owed and only A and self in the group, A is
    // queued while the entries of self and C are deleted.
    if (who != self && std::binary_search(members.begin(), members.end(), who)) {
      removals.push_back(who);
    } else {
      // Nothing is left to remove: whoever took the member out, or the
      // entry never could be carried out by anyone.
      ORV_TRY(forget(store, room, who));
    }
  }
  if (removals.empty()) return Ok();

  std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, server));
  if (!state) return Ok();
  const servers::Permissions own = servers::server_permissions(*state, self);
  const bool entitled = (own & (servers::perm::kKick | servers::perm::kBan)) != 0 ||
                        (channel_room && (own & servers::perm::kManageChannels) != 0);
  if (!entitled) {
    // Any member of a channel's group takes out the banned and the kicked:
    // they would otherwise read the channel until an entitled member is
    // online. Whoever else is owed stays for those entitled.
    if (!channel_room) return Ok();
    const std::set<Key32> kicked = kicked_members(store, *state);
    // Those dropped here keep their entries, because only what remains in `removals` is forgotten
    // at the end.
    std::erase_if(removals,
                  [&](const Key32& who) { return !servers::is_banned(*state, who) && !kicked.contains(who); });
    if (removals.empty()) return Ok();
  }

  // Each attempt removes those still there after its catch-up: someone
  // else taking a member out in the meantime is the goal reached.
  auto change = [&removals](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
    const std::vector<Key32> now = group_member_identities(h.group);
    std::vector<Key32> still;
    for (const Key32& who : removals) {
      if (std::binary_search(now.begin(), now.end(), who)) still.push_back(who);
    }
    if (still.empty()) return Err(CommitError::kNoLeafMatched);
    return commit_remove_members(h.group, h.context.device, still);
  };
  auto committed = commit_group_change(engine, session, room, events, {}, kCommitAttempts, change, stop);
  // Finding nothing to do counts as success. Other failures return before the deletions, so the
  // entries survive for another try.
  if (!committed && committed.error() != EngineError::invalid_input(kNothingToDo)) return committed;
  // If a deletion fails midway, the next call finds the leftover identities gone from the group
  // and forgets them there.
  for (const Key32& who : removals) ORV_TRY(forget(store, room, who));
  return Ok();
}

Result<void, EngineError> remove_server_member(Engine& engine, const records::Id16& server,
                                               const records::ServerOpKind& kind, std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  std::vector<EngineEvent> events;
  // The lambda confines the early returns of ORV_TRY, so the events gathered before a failure
  // still reach the loop below.
  auto result = [&]() -> Result<void, EngineError> {
    ORV_TRY(sign_and_post_server_op(engine, session, server, kind, events, stop));
    // `kind` is not passed on: the room's whole owed list is settled, including removals left from
    // earlier operations.
    ORV_TRY(remove_from_server_groups(engine, session, events, server, stop));
    const std::vector<GroupRecord> groups = ORV_TRY(list_group_records(engine, session));
    for (const GroupRecord& g : groups) {
      const auto* channel = std::get_if<records::group_kind::Channel>(&g.kind);
      // The server's own room is not a Channel record, so it is not settled twice.
      if (channel == nullptr || channel->server != server || g.state != GroupState::kActive) continue;
      ORV_TRY(remove_from_server_groups(engine, session, events, g.room, stop));
    }
    return Ok();
  }();
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  return result;
}

}  // namespace orv::engine
