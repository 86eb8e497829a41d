/*
 * Decides whether a room may hold a call and which group's keys the call uses. The check and the
 * key choice both look the room up in the channel index first and then among the group records, so
 * they agree on what kind of room it is. The key group chosen for a channel or group room is what
 * open_call_group expects, and it yields a secret tied to one epoch. For other identities, a scope
 * is built once from the stored server state and then queried per identity without further reads.
 */
#include "core/engine/conversations/calls/call_rooms.h"

#include <span>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/room_list.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/seams/channel_posting.h"

namespace orv::engine {

namespace {

using records::EngineError;

// Permission checks need an op to judge, so they all use this Leave; it is only examined here, not
// posted.
records::RoomOpKind call_kind() { return records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}}; }

}  // namespace

Result<void, EngineError> call_room_check(Engine& engine, UnlockedSession& session, const records::Id16& room) {
  ChannelPosting& servers = engine.channel_posting();
  const records::Key32 own = session.identity().keys.identity_key();
  const std::optional<records::Id16> server = ORV_TRY(channel_server(*session.identity().store, room));
  if (server) {
    const std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, *server));
    // A room the index ties to a server is settled in this branch. Falling through could let a
    // private channel, which has a group record too, pass as a plain group room.
    if (!state) return Err(EngineError::invalid_input("room"));
    auto channel = state->channels.find(room);
    if (channel == state->channels.end()) return Err(EngineError::invalid_input("room"));
    if (channel->second.is_private) {
      const bool held = ORV_TRY(group_record_exists(engine, session, room));
      if (!held) return Err(EngineError::invalid_input("room"));
    }
    // The rules answer in the order the checks need: a channel that is not
    // a Voice channel before any permission bit, then the call bit.
    if (auto refused = channel_post_error(servers.check_channel_post(*state, own, room, call_kind()))) {
      return Err(*refused);
    }
    return Ok();
  }

  const bool group = ORV_TRY(group_record_exists(engine, session, room));
  if (group) {
    records::RoomOp op;
    op.room = room;
    op.author = own;
    op.kind = call_kind();
    return room_post_permission(engine, session, room, op);
  }

  const std::vector<FriendEntry> friends = ORV_TRY(list_friend_entries(*session.identity().store));
  if (find_friend_by_dm_room(std::span<const FriendEntry>(friends), own, room) == nullptr) {
    return Err(EngineError::invalid_input("room"));
  }
  return Ok();
}

Result<CallRoomKind, EngineError> call_room_kind(Engine& engine, UnlockedSession& session, const records::Id16& room) {
  const std::optional<records::Id16> server = ORV_TRY(channel_server(*session.identity().store, room));
  if (server) {
    const std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, *server));
    if (state) {
      auto channel = state->channels.find(room);
      if (channel != state->channels.end() && channel->second.is_private) return CallRoomKind{true, room};
    }
    // Also reached when the state or the channel is missing. call_room_check refuses both cases,
    // so run it first.
    return CallRoomKind{true, *server};
  }
  const bool group = ORV_TRY(group_record_exists(engine, session, room));
  // For a direct room key_group still holds the room id, but no group stands behind it; test
  // from_group before opening it.
  return CallRoomKind{group, room};
}

CallScope call_scope_of_room(Engine&, UnlockedSession& session, const records::Id16& room) {
  CallScope scope{room, std::nullopt};
  auto server = channel_server(*session.identity().store, room);
  // The first test catches a failed read, the second a room that is no channel.
  if (!server || !*server) return scope;
  auto state = server_state_of(*session.identity().store, **server);
  if (state && *state) scope.server_state = std::move(**state);
  return scope;
}

bool call_permitted(Engine& engine, const CallScope& scope, const records::Key32& identity) {
  if (!scope.server_state) return true;
  return engine.channel_posting().check_channel_post(*scope.server_state, identity, scope.room, call_kind()) ==
         ChannelPostVerdict::kAllowed;
}

Result<calls::CallSecret, EngineError> open_call_group(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& key_group) {
  MlsContext context = ORV_TRY(load_mls_context(engine, session));
  auto group = mls::Group::load(*context.storage, key_group);
  if (!group) return Err(EngineError::storage());
  // The outer result was the read; an empty inner one means no such group is stored.
  if (!*group || !(*group)->active()) return Err(EngineError::invalid_input("room"));
  std::optional<SecretArray<32>> secret = calls::export_call_secret(**group);
  if (!secret) return Err(EngineError::crypto());
  // Secret and epoch come from the same loaded group, so they match even if a later commit
  // advances it.
  return calls::CallSecret{std::move(*secret), (*group)->epoch()};
}

}  // namespace orv::engine
