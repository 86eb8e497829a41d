// Server records in the identity's store: the per-server record, the
// server's log entries and the index from channel rooms to servers.
//
// Every function runs on the active identity's store with the engine's
// session lock held by the caller; the store serialises its connection
// itself. Storage failures are EngineError storage ("local storage failed").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/records/engine_error.h"
#include "core/records/server_records.h"
#include "core/storage/store.h"

namespace orv::engine {

inline constexpr std::string_view kServersNamespace = "servers";
inline constexpr std::string_view kServerLogNamespace = "server-log";
inline constexpr std::string_view kChannelIndexNamespace = "channel-index";

template <typename T>
using ServerStoreResult = Result<T, records::EngineError>;

// get_server_record reads "servers"[server]. No entry is the empty record
// (not an error). A damaged entry (one that does not open, or a value that
// is empty, has another version byte, does not decode or leaves a byte
// over) is counted and made again from the server's stored log, replayed,
// and written over the damaged row, marked as wanting the log once; with no
// log that replays to this server it is deleted and read as the empty
// record. The decrypted value is wiped when dropped.
ServerStoreResult<records::ServerRecord> get_server_record(storage::Store& store, const records::Id16& server);

// server_state_of is the record's state: none for a server without a
// record and for a joined server whose log has not arrived.
ServerStoreResult<std::optional<records::ServerState>> server_state_of(storage::Store& store,
                                                                       const records::Id16& server);

// channel_server gives the server whose channel the room is, from
// "channel-index". A damaged entry (one that does not open, or a value of
// any length but 16) is counted and made again from the stored server
// state that names the channel, or deleted and read as none when none
// does.
ServerStoreResult<std::optional<records::Id16>> channel_server(storage::Store& store, const records::Id16& room);

// load_server_log lists "server-log" and gives this server's entries in
// ascending seq (equal seqs keep the listing order). Keys shorter than 16
// bytes or of another server are skipped; a value of this server that is
// not version 1 and one whole entry fails the whole call. A row that does
// not open is left out and counted in *damaged (when given): whose server
// it held cannot be told, since its key is sealed with it. *damaged_rows
// (when given) names those of them the store can drop (kv_list).
ServerStoreResult<std::vector<records::ServerLogEntry>> load_server_log(
    storage::Store& store, const records::Id16& server, size_t* damaged = nullptr,
    std::vector<storage::Index>* damaged_rows = nullptr);

// record_joined_server adds to the caller's batch the record of a server
// this device joined through a Welcome: no state yet, marked as joined, and
// the Welcome's sender as the only member whose log pieces are taken.
void record_joined_server(storage::WriteBatch& batch, const records::Id16& server, const records::Key32& log_source);

}  // namespace orv::engine
