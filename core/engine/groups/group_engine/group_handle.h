// Group records read and written one at a time, and a group room opened for
// an operation that posts or commits (GroupHandle).
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/mls/group.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/storage/store.h"

namespace orv::engine {

// GroupReadMemory is what this session last listed of the group records and
// of the held messages' rooms, each with the store it came from and the
// store's change mark (Store::change_mark) read just before the listing.
// While the store's mark is still that one nothing was written to the file
// since, through the store or beside it, so a read now would give what the
// listing gave: get_group_record and the release of held messages take it
// from here then, and read the store as before once the mark has moved.
// Only a listing that met no damaged row is kept; the next listing while
// the mark stands gives `listed` again, in the order the store listed it.
struct GroupReadMemory {
  const storage::Store* store = nullptr;
  std::optional<storage::Store::ChangeMark> records_at;
  std::map<records::Id16, GroupRecord> records;
  std::vector<GroupRecord> listed;
  std::optional<storage::Store::ChangeMark> held_at;
  std::set<records::Id16> held_rooms;
};

// group_read_memory is the session's memory, made when it has none.
GroupReadMemory& group_read_memory(UnlockedSession& session);

// list_group_records decodes every record of kv "mls-groups", in the order
// the store lists them. A store failure is Storage. A row that does not
// open, or a value that is empty, carries another version byte, does not
// decode or has bytes left over, is left out, counted as the store's
// damage and counted in `unreadable` when given: one bad entry must not
// take every other group with it. Decrypted values are wiped.
Result<std::vector<GroupRecord>, records::EngineError> list_group_records(Engine& engine,
                                                                          UnlockedSession& session,
                                                                          size_t* unreadable = nullptr);

// group_record_exists: whether kv "mls-groups" holds any value for the room,
// whatever its bytes. Storage when the read fails.
Result<bool, records::EngineError> group_record_exists(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room);

// get_group_record: none when absent; an empty value, another version byte,
// a body that does not decode or bytes left over are Storage.
Result<std::optional<GroupRecord>, records::EngineError> get_group_record(Engine& engine,
                                                                          UnlockedSession& session,
                                                                          const records::Id16& room);

// put_group_record adds kv "mls-groups"[room] to the batch.
void put_group_record(const GroupRecord& record, storage::WriteBatch& batch);

// GroupHandle is a group room opened for an operation: its record, the
// loaded MLS state and the room's MLS group.
struct GroupHandle {
  GroupRecord record;
  MlsContext context;
  mls::Group group;
};

// load_mls_group loads the room's MLS group from the context's storage,
// whatever its state: StoreDamaged when what is stored of it does not read
// (a piece of it was in a damaged row), InvalidInput "room" when there is
// none.
Result<mls::Group, records::EngineError> load_mls_group(const MlsContext& context, const records::Id16& room);

// load_held_group is load_mls_group for a room whose record says this
// device holds its group (not left): none stored is StoreDamaged as well,
// since only a damaged row takes a held group's entry out of the storage.
// Such a room waits for a Welcome that brings this device in again
// (join_group_from_welcome); nothing else of the identity needs it.
Result<mls::Group, records::EngineError> load_held_group(const MlsContext& context, const records::Id16& room);

// open_group opens an Active room whose MLS group is active; any other room
// (none, Leaving, Left, no group, an inactive group) is InvalidInput "room".
Result<GroupHandle, records::EngineError> open_group(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& room);

// friend_entry_of reads the identity's friend entry; none when absent.
// Storage when the read fails or the value does not decode.
Result<std::optional<records::FriendEntry>, records::EngineError> friend_entry_of(UnlockedSession& session,
                                                                              const records::Key32& identity);

// require_friend_member gives the identity's friend entry when it is an
// established friend; no entry or a request either way is InvalidInput
// "member".
Result<records::FriendEntry, records::EngineError> require_friend_member(Engine& engine, UnlockedSession& session,
                                                                          const records::Key32& identity);

}  // namespace orv::engine
