/*
 * Reads and writes group records in the session's store, loads the MLS group that belongs to a
 * room, and joins the two into a GroupHandle. A listing fills the session's GroupReadMemory; a
 * read of one record is answered from there while the store's change mark is unmoved, and from the
 * store otherwise. Writes only join the caller's batch, so they take effect when the caller
 * commits it. The friend lookups at the end read the same store but keep nothing in memory.
 */
#include "core/engine/groups/group_engine/group_handle.h"

#include <algorithm>
#include <memory>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"

namespace orv::engine {

GroupReadMemory& group_read_memory(UnlockedSession& session) {
  if (!session.group_read_memory()) session.set_group_read_memory(std::make_shared<GroupReadMemory>());
  return *session.group_read_memory();
}

Result<std::vector<GroupRecord>, records::EngineError> list_group_records(
    Engine&, UnlockedSession& session, size_t* unreadable) {
  storage::Store& store = *session.identity().store;
  GroupReadMemory& memory = group_read_memory(session);
  // Taken before the rows are read: a write that lands in between leaves an older mark in the
  // memory, so the next comparison fails and the store is read again.
  auto mark = store.change_mark();
  // Nothing written since the last listing: it is what a read would give,
  // and it met no damage.
  if (mark && memory.store == &store && memory.records_at && *memory.records_at == *mark) return memory.listed;
  // Reset before the read, so that a return on a store failure leaves no listing that could pass
  // for current. The held-message fields have their own mark and stay as they are.
  memory.records_at.reset();
  memory.records.clear();
  memory.listed.clear();
  size_t damaged = 0;
  auto entries = store.kv_list(kGroupRecordsNs, &damaged);
  if (!entries) return Err(storage::store_engine_error(entries.error()));
  // Added to the caller's count, not assigned, so the caller must start it at a value of its own.
  if (unreadable != nullptr) *unreadable += damaged;
  bool whole = damaged == 0;
  std::vector<GroupRecord> out;
  out.reserve(entries->size());
  for (const storage::KvEntry& e : *entries) {
    auto record = GroupRecord::from_versioned(e.value.span());
    if (!record) {
      store.note_damage();
      if (unreadable != nullptr) ++*unreadable;
      whole = false;
      continue;
    }
    // Kept for a read of its room only when it stands under that room's
    // key, where such a read finds it.
    if (mark && whole && e.key.size() == record->room.size() &&
        std::equal(record->room.begin(), record->room.end(), e.key.span().begin())) {
      memory.records.insert_or_assign(record->room, *record);
    }
    out.push_back(std::move(record).value());
  }
  if (mark && whole) {
    memory.store = &store;
    memory.records_at = *mark;
    memory.listed = out;
  } else {
    // Takes back what was kept before the damage showed. With three rows of which the second does
    // not decode, the first was already in the map; it goes, while the caller still gets the first
    // and third.
    memory.records.clear();
  }
  return out;
}

Result<bool, records::EngineError> group_record_exists(Engine&, UnlockedSession& session, const records::Id16& room) {
  auto read = session.identity().store->kv_get(kGroupRecordsNs, room);
  if (!read) return Err(storage::store_engine_error(read.error()));
  return read->has_value();
}

Result<std::optional<GroupRecord>, records::EngineError> get_group_record(Engine&, UnlockedSession& session,
                                                                          const records::Id16& room) {
  storage::Store& store = *session.identity().store;
  if (GroupReadMemory* memory = session.group_read_memory().get();
      memory != nullptr && memory->store == &store && memory->records_at) {
    auto mark = store.change_mark();
    if (mark && *mark == *memory->records_at) {
      auto it = memory->records.find(room);
      // A miss here does not mean the room has no record: the listing leaves a record out of the
      // map when its key differs from its room. The store is asked instead.
      if (it != memory->records.end()) return std::optional<GroupRecord>(it->second);
    } else {
      // Written since: the listing is read no more.
      memory->records_at.reset();
      memory->records.clear();
      memory->listed.clear();
    }
  }
  auto read = store.kv_get(kGroupRecordsNs, room);
  if (!read) return Err(storage::store_engine_error(read.error()));
  if (!*read) return std::optional<GroupRecord>();
  auto record = GroupRecord::from_versioned((*read)->span());
  // The listing skips such a row, but a read of one room has nothing else to give and fails.
  if (!record) {
    session.identity().store->note_damage();
    return Err(EngineError::store_damaged());
  }
  return std::optional<GroupRecord>(std::move(record).value());
}

void put_group_record(const GroupRecord& record, storage::WriteBatch& batch) {
  batch.add_put(kGroupRecordsNs, record.room, record.to_versioned());
}

Result<mls::Group, records::EngineError> load_mls_group(const MlsContext& context, const records::Id16& room) {
  auto loaded = mls::Group::load(*context.storage, room);
  if (!loaded) return Err(EngineError::store_damaged());
  if (!*loaded) return Err(EngineError::invalid_input("room"));
  return std::move(**loaded);
}

Result<mls::Group, records::EngineError> load_held_group(const MlsContext& context, const records::Id16& room) {
  auto loaded = load_mls_group(context, room);
  // Matches the exact error load_mls_group gives for an absent group; the two must change
  // together.
  if (!loaded && loaded.error() == EngineError::invalid_input("room")) return Err(EngineError::store_damaged());
  return loaded;
}

Result<GroupHandle, records::EngineError> open_group(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& room) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  // Checked before the MLS state is loaded, so a room that is not active costs only the record
  // read.
  if (!record || record->state != GroupState::kActive) return Err(EngineError::invalid_input("room"));
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  mls::Group group = ORV_TRY(load_held_group(context, room));
  // The record and the MLS group each carry their own state, and both must be active.
  if (!group.active()) return Err(EngineError::invalid_input("room"));
  return GroupHandle{std::move(*record), std::move(context), std::move(group)};
}

Result<std::optional<records::FriendEntry>, records::EngineError> friend_entry_of(UnlockedSession& session,
                                                                                  const records::Key32& identity) {
  std::optional<FriendEntry> entry = ORV_TRY(load_friend(*session.identity().store, identity));
  if (!entry) return std::optional<records::FriendEntry>();
  return std::optional<records::FriendEntry>(to_stored_entry(*entry));
}

Result<records::FriendEntry, records::EngineError> require_friend_member(Engine&, UnlockedSession& session,
                                                                          const records::Key32& identity) {
  std::optional<records::FriendEntry> entry = ORV_TRY(friend_entry_of(session, identity));
  if (!entry || entry->state != records::FriendshipState::kFriends) return Err(EngineError::invalid_input("member"));
  return std::move(*entry);
}

}  // namespace orv::engine
