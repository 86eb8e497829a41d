#include "core/engine/groups/group_engine/group_membership.h"

#include <algorithm>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_outbox.h"
#include "core/engine/groups/group_engine/mls_state.h"

namespace orv::engine {

ORV_FIELD_CODEC(GroupRemoval)
ORV_FIELD_CODEC(GroupAsk)

void put_group_removal(const records::Id16& room, const GroupRemoval& removal, storage::WriteBatch& batch) {
  batch.add_put(kGroupRemovalsNs, room, removal.to_versioned());
}

void forget_group_removal(const records::Id16& room, storage::WriteBatch& batch) {
  batch.add_delete(kGroupRemovalsNs, room);
}

Result<std::optional<GroupRemoval>, records::EngineError> group_removal(storage::Store& store,
                                                                        const records::Id16& room) {
  auto got = store.kv_get(kGroupRemovalsNs, room);
  // A damaged row (counted by the read) costs only who removed this
  // identity: the room still reads as left, and the list of groups stands.
  if (!got && got.error() == storage::StoreError::kCorrupt) return std::optional<GroupRemoval>{};
  if (!got) return Err(storage::store_engine_error(got.error()));
  if (!got->has_value()) return std::optional<GroupRemoval>{};
  auto decoded = GroupRemoval::from_versioned((*got)->span());
  if (!decoded) return std::optional<GroupRemoval>{};
  return std::optional<GroupRemoval>{*decoded};
}

namespace {

bool contains(const std::vector<records::Key32>& sorted, const records::Key32& key) {
  return std::binary_search(sorted.begin(), sorted.end(), key);
}

// reached: the members are as a change of `asked` would leave them.
bool reached(const std::vector<records::Key32>& members, const std::vector<records::Key32>& asked, bool adds) {
  return std::all_of(asked.begin(), asked.end(),
                     [&](const records::Key32& who) { return contains(members, who) == adds; });
}

event::GroupMembersChanged not_made(const records::Id16& room, const std::vector<records::Key32>& asked, bool adds) {
  return event::GroupMembersChanged{room, adds ? asked : std::vector<records::Key32>{},
                                    adds ? std::vector<records::Key32>{} : asked, false};
}

// begin_ask writes the room's GroupAsk before the change asks anything of
// the relay; end_ask deletes it once the change has answered (a failed
// delete leaves a row the next upkeep settles).
Result<void, records::EngineError> begin_ask(UnlockedSession& session, const records::Id16& room,
                                             const std::vector<records::Key32>& asked, bool adds) {
  storage::WriteBatch batch;
  batch.add_put(kGroupAsksNs, room, GroupAsk{adds, asked}.to_versioned());
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

void end_ask(UnlockedSession& session, const records::Id16& room) {
  (void)session.identity().store->kv_delete(kGroupAsksNs, room);
}

// conversation_members opens the room as a group conversation and gives
// its sorted member identities.
Result<std::vector<records::Key32>, records::EngineError> conversation_members(Engine& engine,
                                                                               UnlockedSession& session,
                                                                               const records::Id16& room) {
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  if (h.record.kind_index() != GroupKindIndex::kConversation) return Err(EngineError::invalid_input("room"));
  return group_member_identities(h.group);
}

// told_already: the gathered events name everyone in `asked` on the side
// the change was for, made or not.
bool told_already(const std::vector<EngineEvent>& events, const records::Id16& room,
                  const std::vector<records::Key32>& asked, bool adds) {
  for (const EngineEvent& e : events) {
    const auto* changed = std::get_if<event::GroupMembersChanged>(&e);
    if (changed == nullptr || changed->room != room) continue;
    const std::vector<records::Key32>& side = adds ? changed->added : changed->removed;
    const bool all = std::all_of(asked.begin(), asked.end(), [&](const records::Key32& who) {
      return std::find(side.begin(), side.end(), who) != side.end();
    });
    if (all) return true;
  }
  return false;
}

// tell_unmade tells a change that failed without an answer to go by
// (RelayUnreachable: a request whose reply was lost, the key-package
// claim's included) as not made, when nothing of it is still to be sent:
// the room holds no pending commit and its members are not as the change
// would have left them. (A commit given up on lands only by its echo, told
// then as made.) Told once; a change the gathered events told already is
// left alone.
void tell_unmade(Engine& engine, UnlockedSession& session, const records::Id16& room,
                 const records::EngineError& error, const std::vector<records::Key32>& asked, bool adds,
                 std::vector<EngineEvent>& events) {
  if (error != EngineError::relay_unreachable() || asked.empty()) return;
  if (told_already(events, room, asked, adds)) return;
  auto h = open_group(engine, session, room);
  if (!h || h->group.pending_commit() != nullptr || !h->group.active()) return;
  if (reached(group_member_identities(h->group), asked, adds)) return;
  events.push_back(not_made(room, asked, adds));
}

// settle emits the gathered events in order and recomputes the rooms'
// transports; whatever the change came to, both happen.
void settle(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events) {
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  engine.room_transports().announce_transport_changes(engine, session);
}

}  // namespace

Result<void, records::EngineError> settle_interrupted_change(Engine& engine, UnlockedSession& session,
                                                             const records::Id16& room, const mls::Group& group) {
  storage::Store& store = *session.identity().store;
  auto got = store.kv_get(kGroupAsksNs, room);
  // A damaged row (counted by the read) names no change to tell: it goes
  // like one that does not decode, and the room's upkeep goes on.
  const bool damaged = !got && got.error() == storage::StoreError::kCorrupt;
  if (!got && !damaged) return Err(storage::store_engine_error(got.error()));
  if (got && !got->has_value()) return Ok();
  std::optional<GroupAsk> ask;
  if (got) {
    if (auto read = GroupAsk::from_versioned((*got)->span())) ask = std::move(read).value();
  }
  // Told before the row goes, and told at once rather than with the pass's
  // other events: a process killed between the two tells it again at the
  // next upkeep, and never drops it.
  if (ask && group.pending_commit() == nullptr &&
      !reached(group_member_identities(group), ask->identities, ask->adds)) {
    emit_engine_event(engine, not_made(room, ask->identities, ask->adds));
  }
  if (!store.kv_delete(kGroupAsksNs, room)) return Err(EngineError::storage());
  return Ok();
}

Result<void, records::EngineError> add_to_group(Engine& engine, const records::Id16& room,
                                                std::vector<records::Key32> members, std::stop_token stop,
                                                std::vector<records::Key32>* unreachable) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  const std::vector<records::Key32> present = ORV_TRY(conversation_members(engine, session, room));
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  members.erase(std::remove_if(members.begin(), members.end(),
                               [&](const records::Key32& m) { return contains(present, m); }),
                members.end());
  if (members.empty() || present.size() + members.size() > kGroupMemberCap) {
    return Err(EngineError::invalid_input("members"));
  }

  ORV_TRY(begin_ask(session, room, members, /*adds=*/true));
  std::vector<EngineEvent> events;
  auto added = add_group_members(engine, session, room, members, events, stop, unreachable);
  if (!added) tell_unmade(engine, session, room, added.error(), members, /*adds=*/true, events);
  end_ask(session, room);
  settle(engine, session, events);
  if (!added) return added;
  (void)flush_group_outbox(engine, session, stop);
  return Ok();
}

Result<void, records::EngineError> remove_from_group(Engine& engine, const records::Id16& room,
                                                     const std::vector<records::Key32>& members,
                                                     std::stop_token stop) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  const std::vector<records::Key32> present = ORV_TRY(conversation_members(engine, session, room));
  const records::Key32 self = session.identity().keys.identity_key();
  const bool listed_ok = !members.empty() && std::all_of(members.begin(), members.end(), [&](const records::Key32& m) {
    return m != self && contains(present, m);
  });
  if (!listed_ok) return Err(EngineError::invalid_input("members"));

  // Each attempt removes those still there after its catch-up: a member
  // that someone else removed in the meantime is a goal already reached.
  auto change = [&members](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
    const std::vector<records::Key32> now = group_member_identities(h.group);
    std::vector<records::Key32> still;
    for (const records::Key32& m : members) {
      if (contains(now, m) && std::find(still.begin(), still.end(), m) == still.end()) still.push_back(m);
    }
    if (still.empty()) return Err(CommitError::kNoLeafMatched);
    return commit_remove_members(h.group, h.context.device, still);
  };
  std::vector<records::Key32> asked = members;
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  ORV_TRY(begin_ask(session, room, asked, /*adds=*/false));
  std::vector<EngineEvent> events;
  auto removed = commit_group_change(engine, session, room, events, {}, kCommitAttempts, change, stop);
  if (!removed) tell_unmade(engine, session, room, removed.error(), asked, /*adds=*/false, events);
  end_ask(session, room);
  settle(engine, session, events);
  return removed;
}

}  // namespace orv::engine
