#include "core/engine/hub/room_records/server_store.h"

#include <algorithm>

namespace orv::engine {

using records::EngineError;

ServerStoreResult<records::ServerRecord> get_server_record(storage::Store& store, const records::Id16& server) {
  auto value = store.kv_get(kServersNamespace, server);
  if (!value) return Err(storage::store_engine_error(value.error()));
  if (!value->has_value()) return records::ServerRecord{};
  auto record = records::ServerRecord::from_versioned((*value)->span());
  if (!record.has_value()) {
    // The row opened but does not hold a server record: it is damaged.
    store.note_damage();
    return Err(EngineError::store_damaged());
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
  if (!value) return Err(storage::store_engine_error(value.error()));
  if (!value->has_value() || (*value)->size() != 16) return std::optional<records::Id16>();
  records::Id16 id{};
  std::copy_n((*value)->span().begin(), 16, id.begin());
  return std::optional<records::Id16>(id);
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
