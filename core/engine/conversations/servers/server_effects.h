// What one pass over a server room's stream does to the server: the record
// as the pass holds it in memory, and everything the pass gathered for the
// group engine's write of the pass (the log entries, room operations,
// removals owed, log askers and the flags that become events).
//
// Plain values owned by the pass; used on the thread that runs it, with the
// engine's session lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/records/group.h"
#include "core/records/room_op.h"
#include "core/records/server_records.h"
#include "core/servers/replay.h"

namespace orv::engine {

// ChannelWelcomeTaken: a private channel's Welcome for this identity that
// the server's rules back, joined when the pass is written.
struct ChannelWelcomeTaken {
  records::Id16 room{};
  records::Key32 sender{};
  records::OutboxItem item;
};

// ServerEffects: what the pass gathered for the server.
struct ServerEffects {
  // log_entries: log entries to store under their seq, the operations
  // that took effect and those the rules refused alike.
  std::vector<records::ServerLogEntry> log_entries;
  // room_ops: public channel posts to store under their own rooms.
  std::vector<records::RoomOp> room_ops;
  // later: posts stamped too far ahead, held with their stream position.
  std::vector<std::pair<uint64_t, records::RoomOp>> later;
  // owed: identities kicked or banned by the pass, to be removed from the
  // server's groups.
  std::vector<records::Key32> owed;
  // release: identities whose owed removal the pass settled otherwise.
  std::vector<records::Key32> release;
  std::vector<GroupRecord> channel_groups_joined;
  std::vector<ChannelWelcomeTaken> channel_welcomes;
  std::vector<records::Id16> channels_deleted;
  // log_askers: members that asked for the log, answered by upkeep.
  std::vector<records::Key32> log_askers;
  // own_back: "server-own" keys of own messages the stream brought back.
  std::vector<Bytes> own_back;
  std::vector<EngineEvent> events;
  bool state_changed = false;
  bool log_cut_short = false;
  bool join_aborted = false;
};

// LoadedServer: a server record as a pass holds it. The record is written
// back only when it was loaded through the server's own room, changed, and
// the pass did not abort the join.
struct LoadedServer {
  records::Id16 server{};
  records::ServerRecord record;
  bool through_server_room = false;
  bool changed = false;
  // kicked: who the log as stored and this pass's applied entries leave
  // kicked; read from the stored log when a post first needs it, and kept
  // up as the pass applies further entries.
  std::optional<std::set<records::Key32>> kicked;
  // placed_below: set while a log just taken releases the held messages.
  // An operation carried below it whose head is still unknown is dropped
  // rather than held again: had its head been real, the log (complete up to
  // the message that carried it) would have held that head.
  uint64_t placed_below = 0;
};

// PassLog: the server's log as the pass sees it, the stored log (read from
// the store once, when first needed) with the entries the pass took so far,
// in seq order, indexed once per entry: a page of forks replays and walks
// this log for every operation, and must not read and hash it again each
// time. It follows effects.log_entries as they grow (server_intake.cc
// pass_log); the stored log does not change while a pass runs, since the
// pass is written only at its end.
struct PassLog {
  bool loaded = false;
  std::vector<records::ServerLogEntry> stored;
  servers::ServerLogIndex index;
  // absorbed: how many of effects.log_entries the index holds.
  size_t absorbed = 0;
  // last_placed: the head of the entry the last replay of the index placed
  // last, when known; an entry that can hold nothing back, built on it, is
  // what a replay would place last.
  std::optional<records::Key32> last_placed;
};

// ServerPass: one pass's server and what it gathered.
struct ServerPass {
  LoadedServer loaded;
  ServerEffects effects;
  PassLog log;
};

}  // namespace orv::engine

#include <string_view>

#include "core/base/result.h"
#include "core/records/engine_error.h"

namespace orv::mls { class Storage; }
namespace orv::storage { class WriteBatch; }

namespace orv::engine {

class Engine;
class UnlockedSession;

inline constexpr std::string_view kServerOwnNamespace = "server-own";
inline constexpr std::string_view kServerLogAskedNamespace = "server-log-asked";
// "server-log-answered"[server | asker] = the log head (32 bytes) this
// device last sent the asker its log at: a member answers one asker once
// per head, however often it asks.
inline constexpr std::string_view kServerLogAnsweredNamespace = "server-log-answered";
inline constexpr std::string_view kServerOwedNamespace = "server-owed";

// add_server_writes adds the pass's own writes to a batch: the record
// (loaded through the server room and changed) with the channel index of
// its state, the log entries, the log askers and the removals owed in the
// server room and in each of `channel_rooms`. Nothing after an aborted join.
void add_server_writes(const ServerPass& pass, const std::vector<records::Id16>& channel_rooms,
                       storage::WriteBatch& batch);

// put_server_effects adds the pass's server writes to the group engine's
// batch: the record (when it was loaded through the server room, changed,
// and the join was not aborted) with one channel index entry per channel of
// its state, one log entry per operation that took effect, the log askers,
// and the removals owed (in the server room and every active channel room
// of the server). The MLS groups of deleted channels leave `mls_storage`,
// whose snapshot the caller adds to the batch afterwards. Storage when the
// group records cannot be listed.
Result<void, records::EngineError> put_server_effects(Engine& engine, UnlockedSession& session,
                                                      mls::Storage& mls_storage, const ServerPass& pass,
                                                      storage::WriteBatch& batch);

// put_server_effects with the channel Welcomes the pass kept: their groups
// are joined into `mls_storage` and their records added to the batch; the
// events of the joins go to `events`, to be raised once the batch is
// written.
Result<void, records::EngineError> put_server_effects(Engine& engine, UnlockedSession& session,
                                                      mls::Storage& mls_storage, const ServerPass& pass,
                                                      storage::WriteBatch& batch, std::vector<EngineEvent>& events);

// settle_server_effects runs once the pass's batch is written: it deletes
// the "server-own" copies that came back, the owed removals released, the
// channel index entries of deleted channels, and on an aborted join the
// server's record, group record and MLS group (answering only
// ServerJoinAborted); otherwise it gives ServerLogTruncated, ServerChanged
// and one RoomChanged per channel joined or deleted, as the pass set them.
// A failed deletion is skipped; it never fails.
std::vector<EngineEvent> settle_server_effects(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                               const ServerEffects& effects);

}  // namespace orv::engine
