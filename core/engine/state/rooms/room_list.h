// The room list's lookups: the direct-message room of a key, and the
// friend whose direct-message room a room is.
#pragma once

#include <optional>
#include <span>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/room_logic/ids.h"

namespace orv::engine {

// dm_room_with takes the session lock while it reads the own key and gives
// the direct-message room of the active identity and `peer`. Any key but the
// own one answers, friend or not (whether a post may go there is the send
// path's question); the own key is InvalidInput "friend". Locked or NoVault
// without a session.
EngineResult<Id16> dm_room_with(Engine& engine, const Key32& peer);

// find_friend_by_dm_room is the first entry, in the order given, that is an
// established friend (never a request either way) whose direct-message room
// with `own` is `room`; null when there is none. Works on any entry with an
// `identity` key and a `state` (FriendEntry, FriendListItem). Pure.
template <typename Entry>
const Entry* find_friend_by_dm_room(std::span<const Entry> entries, const Key32& own, const Id16& room) {
  for (const Entry& e : entries) {
    if (e.state == FriendState::kFriends && rooms::dm_room_id(own, e.identity) == room) return &e;
  }
  return nullptr;
}

}  // namespace orv::engine
