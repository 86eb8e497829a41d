// Reading servers for the page and the room list: every server this
// identity knows, one server as this identity sees it, and a server's
// custom emoji registry. Nothing here writes.
//
// server_list, server_view and list_server_emoji take the engine's session
// lock themselves; the *_in forms run under the lock their caller holds.
// EngineServerRooms is the room list's source, called with the lock held.
#pragma once

#include <optional>
#include <vector>

#include "core/base/result.h"
#include "core/engine/hub/seams/server_rooms.h"
#include "core/engine/hub/room_records/server_views.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"
#include "core/records/server_state.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// server_list_in gives one entry per server group record (kind 1) in store
// order: the record's name, whether the record is not left, and whether the
// server's state has arrived. One unreadable record or state fails it all.
Result<std::vector<ServerListEntry>, records::EngineError> server_list_in(Engine& engine, UnlockedSession& session);

// server_view_in: a server as this identity sees it. No group record, a
// record of another kind, or no state yet is InvalidInput "server". Channels
// by id, a private one only when this identity reads it; the built-in roles
// then the server's own by id; members from the server's MLS group (none
// when the group is left), each with its roles ascending (Member and, for
// the owner, Owner included); the banned; this identity's server bits; and,
// when the group is left, who kicked or banned this identity, if anyone.
Result<ServerView, records::EngineError> server_view_in(Engine& engine, UnlockedSession& session,
                                                        const records::Id16& server);

// build_server_view is the view of `state` for `self`, with the given
// member identities (ascending) and activity.
ServerView build_server_view(const records::ServerState& state, const records::Key32& self,
                             const std::vector<records::Key32>& members, bool active);

// server_emoji_of: the state's registry in ascending id order.
std::vector<ServerEmoji> server_emoji_of(const records::ServerState& state);

// list_server_emoji_in: the registry of a server whose state this device
// holds; no state is InvalidInput "server".
Result<std::vector<ServerEmoji>, records::EngineError> list_server_emoji_in(UnlockedSession& session,
                                                                            const records::Id16& server);

Result<std::vector<ServerListEntry>, records::EngineError> server_list(Engine& engine);
Result<ServerView, records::EngineError> server_view(Engine& engine, const records::Id16& server);
Result<std::vector<ServerEmoji>, records::EngineError> list_server_emoji(Engine& engine,
                                                                         const records::Id16& server);

// EngineServerRooms reads the servers of the engine it belongs to; the
// engine owns it and outlives it.
class EngineServerRooms final : public ServerRooms {
 public:
  explicit EngineServerRooms(Engine& engine) : engine_(engine) {}
  Result<std::optional<std::vector<ServerEmojiEntry>>, records::EngineError> registry(
      UnlockedSession& session, const records::Id16& server) override;
  Result<std::vector<ServerListEntry>, records::EngineError> server_list(UnlockedSession& session) override;
  Result<ServerView, records::EngineError> server_view(UnlockedSession& session,
                                                       const records::Id16& server) override;

 private:
  Engine& engine_;
};

}  // namespace orv::engine
