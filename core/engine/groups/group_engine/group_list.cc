#include "core/engine/groups/group_engine/group_list.h"

#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"

namespace orv::engine {

Result<std::vector<GroupListEntry>, records::EngineError> list_groups(Engine& engine) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  std::vector<GroupRecord> records = ORV_TRY(list_group_records(engine, *session));
  MlsContext context = ORV_TRY(load_mls_context(engine, *session));
  std::vector<GroupListEntry> out;
  for (GroupRecord& record : records) {
    if (record.kind_index() != GroupKindIndex::kConversation) continue;
    GroupListEntry entry{record.room, std::move(record.name), {}, false, std::nullopt, false};
    if (record.state != GroupState::kLeft) {
      auto group = load_held_group(context, record.room);
      if (!group && group.error() != records::EngineError::store_damaged()) return Err(group.error());
      if (group) {
        entry.members = group_member_identities(*group);
        entry.active = true;
      } else {
        // Listed, and said to be unreadable, rather than failing the list.
        entry.unreadable = true;
      }
    } else {
      std::optional<GroupRemoval> removal = ORV_TRY(group_removal(*session->identity().store, record.room));
      if (removal) entry.removed_by = removal->by;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<records::Key32>, records::EngineError> list_group_members(Engine& engine,
                                                                             const records::Id16& room) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, *session, room));
  if (!record) return Err(records::EngineError::invalid_input("room"));
  if (record->state == GroupState::kLeft) return std::vector<records::Key32>{};
  MlsContext context = ORV_TRY(load_mls_context(engine, *session));
  mls::Group group = ORV_TRY(load_held_group(context, room));
  return group_member_identities(group);
}

Result<void, records::EngineError> leave_group_room(Engine& engine, const records::Id16& room) {
  using records::EngineError;
  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  GroupHandle h = ORV_TRY(open_group(engine, *session, room));
  storage::Store& store = *session->identity().store;
  // Leaving is the identity's: the leaves of this identity's other devices
  // go first, in one commit of this device, so that a device that is
  // offline is out as soon as the relay holds the commit, and reads its
  // removal (the room left) when it next catches up. A commit that does not
  // go through leaves them to the self-removal below: each other device
  // leaves when it reads that (group_stream.cc).
  const records::Key32 self = session->identity().keys.identity_key();
  bool others = false;
  for (const MemberLeaf& m : member_leaves(h.group)) {
    if (m.leaf != h.group.own_leaf() && m.binding.identity == self) others = true;
  }
  if (others) {
    std::vector<EngineEvent> events;
    const MakeCommit change = [&self](GroupHandle& g) {
      return commit_remove_members(g.group, g.context.device, {self});
    };
    (void)commit_group_change(engine, *session, room, events, {}, kCommitAttempts, change);
    for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
    // Read again whatever the outcome: the routine's catch-ups may have
    // merged other commits, and a commit it left pending for its echo must
    // not be dropped by saving the group as it was before.
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, *session, room));
    if (!record || record->state == GroupState::kLeft) return Ok();
    h.record = std::move(*record);
    h.context = ORV_TRY(load_mls_context(engine, *session));
    h.group = ORV_TRY(load_mls_group(h.context, room));
    if (!h.group.active()) return Ok();
  }
  if (group_member_identities(h.group).size() < 2) {
    // Only this identity's own devices are left: there is nobody to tell.
    h.record.state = GroupState::kLeft;
    storage::WriteBatch batch;
    put_group_record(h.record, batch);
    forget_group_removal(room, batch);
    if (!store.commit_batch(batch)) return Err(EngineError::storage());
    engine.room_transports().announce_transport_changes(engine, *session);
    return Ok();
  }
  auto proposal = h.group.propose_leave(h.context.device.signer);
  if (!proposal) return Err(EngineError::crypto());
  auto keys = group_epoch_keys(h.group);
  if (!keys) return Err(EngineError::crypto());
  if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
  h.record.state = GroupState::kLeaving;
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, h.context, batch));
  ORV_TRY(await_own_echo(store, batch, room, *proposal, engine.now_ms()));
  put_group_record(h.record, batch);
  forget_group_removal(room, batch);
  if (!store.commit_batch(batch)) return Err(EngineError::storage());
  auto posted = engine.relay().post_group_message({}, h.record.relay_group, keys->post.span(), *proposal);
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

}  // namespace orv::engine
