/*
 * Turns what a pass gathered about a server into stored changes, in two stages around one commit.
 * Before it, put_server_effects erases deleted channels' MLS groups, finds the rooms that owe
 * removals and has add_server_writes fill the caller's batch; the longer overload then joins the
 * channels it was welcomed to. After it, settle_server_effects deletes what is no longer needed
 * and returns the events to raise. An aborted join adds no server writes in the first stage and is
 * cleaned up in the second.
 */
#include "core/engine/conversations/servers/server_effects.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/servers/channel_welcome.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/mls/group.h"
#include "core/servers/derive.h"

namespace orv::engine {

namespace {
// The keys carry all the information in the asked and owed namespaces; the value only has to
// exist.
constexpr uint8_t kMark[] = {0x01};
}  // namespace

void add_server_writes(const ServerPass& pass, const std::vector<records::Id16>& channel_rooms,
                       storage::WriteBatch& batch) {
  const records::Id16& server = pass.loaded.server;
  const ServerEffects& fx = pass.effects;
  if (fx.join_aborted) return;
  if (pass.loaded.through_server_room && pass.loaded.changed) {
    batch.add_put(kServersNamespace, server, pass.loaded.record.to_versioned());
    if (pass.loaded.record.state) {
      for (const auto& [room, channel] : pass.loaded.record.state->channels) {
        batch.add_put(kChannelIndexNamespace, room, server);
      }
    }
  }
  for (const records::ServerLogEntry& e : fx.log_entries) {
    // The key takes the head this entry makes, computed from its own previous head and operation,
    // as well as its seq. Entries that share a seq on different branches are thus told apart.
    batch.add_put(kServerLogNamespace,
                  servers::server_log_entry_key(server, e.seq, servers::next_server_log_head(e.op.body.prev_head, e.op)),
                  e.to_versioned());
  }
  for (const records::Key32& asker : fx.log_askers) {
    batch.add_put(kServerLogAskedNamespace, servers::server_member_key(server, asker), kMark);
  }
  // One mark is written per identity and room: two identities owed with three channel rooms give 2
  // x (1 + 3) = 8 marks.
  for (const records::Key32& who : fx.owed) {
    batch.add_put(kServerOwedNamespace, servers::server_member_key(server, who), kMark);
    for (const records::Id16& room : channel_rooms) {
      batch.add_put(kServerOwedNamespace, servers::server_member_key(room, who), kMark);
    }
  }
  for (const GroupRecord& g : fx.channel_groups_joined) put_group_record(g, batch);
}

Result<void, records::EngineError> put_server_effects(Engine& engine, UnlockedSession& session,
                                                      mls::Storage& mls_storage, const ServerPass& pass,
                                                      storage::WriteBatch& batch) {
  const records::Id16& server = pass.loaded.server;
  const ServerEffects& fx = pass.effects;
  for (const records::Id16& channel : fx.channels_deleted) {
    mls::Group::erase(mls_storage, channel);
    // Without its MLS group the channel's room can never be caught up
    // again: its record is marked left in the same batch.
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, channel));
    // A channel without a record needs no more than the erase above, and one already left is not
    // written again.
    if (record && record->kind_index() == GroupKindIndex::kChannel && record->state != GroupState::kLeft) {
      record->state = GroupState::kLeft;
      put_group_record(*record, batch);
    }
  }
  std::vector<records::Id16> channel_rooms;
  // Listing reads the group records and can fail the whole call, so it is done only when its
  // result will be used: add_server_writes writes nothing after an aborted join.
  if (!fx.owed.empty() && !fx.join_aborted) {
    std::vector<GroupRecord> groups = ORV_TRY(list_group_records(engine, session));
    for (const GroupRecord& g : groups) {
      const auto* channel = std::get_if<records::group_kind::Channel>(&g.kind);
      if (channel != nullptr && channel->server == server && g.state == GroupState::kActive) {
        channel_rooms.push_back(g.room);
      }
    }
  }
  add_server_writes(pass, channel_rooms, batch);
  return Ok();
}

Result<void, records::EngineError> put_server_effects(Engine& engine, UnlockedSession& session,
                                                      mls::Storage& mls_storage, const ServerPass& pass,
                                                      storage::WriteBatch& batch, std::vector<EngineEvent>& events) {
  ORV_TRY(put_server_effects(engine, session, mls_storage, pass, batch));
  // Joining comes last, so an error from the writes above returns before any welcomed group enters
  // the MLS storage.
  if (!pass.effects.join_aborted) join_channel_welcomes(engine, session, mls_storage, pass.effects, batch, events);
  return Ok();
}

std::vector<EngineEvent> settle_server_effects(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                               const ServerEffects& fx) {
  storage::Store& store = *session.identity().store;
  for (const Bytes& key : fx.own_back) (void)store.kv_delete(kServerOwnNamespace, key);
  for (const records::Key32& who : fx.release) {
    // An identity can be both released and owed, for instance when an earlier removal was settled
    // and the same pass kicked it again. The batch has just written its new mark, so deleting it
    // here would lose that removal.
    if (std::find(fx.owed.begin(), fx.owed.end(), who) != fx.owed.end()) continue;
    (void)store.kv_delete(kServerOwedNamespace, servers::server_member_key(server, who));
  }
  for (const records::Id16& room : fx.channels_deleted) (void)store.kv_delete(kChannelIndexNamespace, room);
  std::vector<EngineEvent> events;
  if (fx.join_aborted) {
    (void)store.kv_delete(kServersNamespace, server);
    (void)store.kv_delete(kGroupRecordsNs, server);
    // The group goes too, so that joining the server again starts afresh.
    if (auto context = load_mls_context(engine, session)) {
      mls::Group::erase(*context->storage, server);
      storage::WriteBatch batch;
      // The erase reaches the store only through this commit; if the state cannot be saved, the
      // batch is dropped.
      if (save_mls_state(engine, *context, batch)) (void)store.commit_batch(batch);
    }
    events.push_back(event::ServerJoinAborted{server});
    return events;
  }
  if (fx.log_cut_short) events.push_back(event::ServerLogTruncated{server});
  if (fx.state_changed) events.push_back(event::ServerChanged{server});
  for (const GroupRecord& g : fx.channel_groups_joined) events.push_back(event::RoomChanged{g.room});
  for (const records::Id16& room : fx.channels_deleted) events.push_back(event::RoomChanged{room});
  return events;
}

}  // namespace orv::engine
