#include "core/engine/hub/room_records/server_store.h"

#include <algorithm>

#include "core/servers/replay.h"

namespace orv::engine {

using records::EngineError;

namespace {

// rebuild_server_record stands in for the damaged record of `server`. Its
// state is a replay of the server's log, whose entries this device keeps
// in rows of their own, checked as they came in: the record is made again
// from them, marked as wanting the log once, so that what the members hold
// and the rows lacked joins it, and written over the damaged row. Without a
// log that replays to this server (a newcomer whose first log had not come,
// or no server at all) nothing stands in for it: the row goes and the
// server reads as none, and the loss is marked for the user. Either way the row is counted once, where it was
// met.
ServerStoreResult<records::ServerRecord> rebuild_server_record(storage::Store& store, const records::Id16& server) {
  records::ServerRecord r;
  if (auto log = load_server_log(store, server); log && !log->empty()) {
    if (auto state = servers::replay_server_log_for(server, *log)) {
      r.state = std::move(state).value();
      r.joined = true;
      r.log_request = records::LogRequestState::kWanted;
    }
  }
  if (!r.state) {
    // The user is invited again to have the server back.
    store.note_lost(storage::LostKind::kServer);
    if (!store.kv_delete(kServersNamespace, server)) return Err(EngineError::storage());
    return r;
  }
  if (!store.kv_put(kServersNamespace, server, r.to_versioned())) return Err(EngineError::storage());
  return r;
}

}  // namespace

ServerStoreResult<records::ServerRecord> get_server_record(storage::Store& store, const records::Id16& server) {
  auto value = store.kv_get(kServersNamespace, server);
  if (!value && value.error() == storage::StoreError::kCorrupt) return rebuild_server_record(store, server);
  if (!value) return Err(storage::store_engine_error(value.error()));
  if (!value->has_value()) return records::ServerRecord{};
  auto record = records::ServerRecord::from_versioned((*value)->span());
  if (!record.has_value()) {
    // The row opened but does not hold a server record: it is damaged.
    store.note_damage();
    return rebuild_server_record(store, server);
  }
  return std::move(record).value();
}

ServerStoreResult<std::optional<records::ServerState>> server_state_of(storage::Store& store,
                                                                       const records::Id16& server) {
  records::ServerRecord r = ORV_TRY(get_server_record(store, server));
  return std::move(r.state);
}

ServerStoreResult<std::optional<records::Id16>> channel_server(storage::Store& store, const records::Id16& room) {
  auto value = store.kv_get(kChannelIndexNamespace, room);
  if (!value && value.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(value.error()));
  if (value && (!value->has_value() || (*value)->size() == 16)) {
    if (!value->has_value()) return std::optional<records::Id16>();
    records::Id16 id{};
    std::copy_n((*value)->span().begin(), 16, id.begin());
    return std::optional<records::Id16>(id);
  }
  // A damaged entry (one that does not open, or holds no server id) is
  // made again from the servers' states, whose channels name their rooms;
  // none names it: the room is no channel of a server this device holds,
  // and the entry goes. Counted once, where it was met.
  if (value) store.note_damage();
  auto listed = store.kv_list(kServersNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  for (const storage::KvEntry& e : *listed) {
    if (e.key.size() != 16) continue;
    auto record = records::ServerRecord::from_versioned(e.value.span());
    if (!record || !record->state || !record->state->channels.contains(room)) continue;
    records::Id16 id{};
    std::copy_n(e.key.span().begin(), 16, id.begin());
    if (!store.kv_put(kChannelIndexNamespace, room, id)) return Err(EngineError::storage());
    return std::optional<records::Id16>(id);
  }
  if (!store.kv_delete(kChannelIndexNamespace, room)) return Err(EngineError::storage());
  return std::optional<records::Id16>();
}

ServerStoreResult<std::vector<records::ServerLogEntry>> load_server_log(storage::Store& store,
                                                                        const records::Id16& server,
                                                                        size_t* damaged,
                                                                        std::vector<storage::Index>* damaged_rows) {
  auto listed = store.kv_list(kServerLogNamespace, damaged, damaged_rows);
  if (!listed.has_value()) return Err(storage::store_engine_error(listed.error()));
  std::vector<records::ServerLogEntry> out;
  for (const storage::KvEntry& e : *listed) {
    const ByteView key = e.key.span();
    if (key.size() < 16 || !std::equal(server.begin(), server.end(), key.begin())) continue;
    auto entry = records::ServerLogEntry::from_versioned(e.value.span());
    if (!entry.has_value()) {
      store.note_damage();
      return Err(EngineError::store_damaged());
    }
    out.push_back(std::move(entry).value());
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const records::ServerLogEntry& a, const records::ServerLogEntry& b) { return a.seq < b.seq; });
  return out;
}

void record_joined_server(storage::WriteBatch& batch, const records::Id16& server, const records::Key32& log_source) {
  records::ServerRecord r;
  r.joined = true;
  r.log_source = log_source;
  const Bytes value = r.to_versioned();
  storage::batch_put(batch, kServersNamespace, server, value);
}

}  // namespace orv::engine
