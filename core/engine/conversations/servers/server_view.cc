/*
 * Builds the read-only picture of servers that the page and the room list show. Stored state is
 * loaded per server, checked against the group record where membership matters, and then flattened
 * into plain view structures by build_server_view and server_emoji_of, which do no loading of
 * their own. The locking functions and the EngineServerRooms methods meet in the same *_in
 * helpers, so both callers get the same answer. Failures of the loads travel up unchanged through
 * ORV_TRY.
 */
#include "core/engine/conversations/servers/server_view.h"

#include <set>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"

namespace orv::engine {

using records::EngineError;

namespace {

// Indexed from 0 while the role values start at 1, so "Owner" at index 0 belongs to role value 1.
// The order must stay in step with BuiltInRole and kBuiltInRolePermissions, because
// build_server_view reads all of them with the same counter.
constexpr const char* kBuiltInRoleNames[4] = {"Owner", "Admin", "Moderator", "Member"};

std::vector<records::Id16> member_role_ids(const records::ServerState& state, const records::Key32& identity) {
  const std::set<records::Id16> held = servers::held_roles(state, identity);
  // Built-in ids (fifteen zero bytes first) sort before every custom id in
  // byte order, so the set's order is the page's.
  return std::vector<records::Id16>(held.begin(), held.end());
}

}  // namespace

ServerView build_server_view(const records::ServerState& state, const records::Key32& self,
                             const std::vector<records::Key32>& members, bool active) {
  ServerView view;
  view.id = state.id;
  view.name = state.name;
  view.owner = state.owner;
  view.channels.reserve(state.channels.size());
  for (const auto& [id, channel] : state.channels) {
    // No answer for this identity counts as no bits at all, so a private channel is then hidden
    // while a public one is still listed with 0.
    const uint32_t bits = servers::channel_permissions(state, self, id).value_or(0);
    // The read bit decides visibility for private channels alone. A public channel this identity
    // cannot read stays in the view, and its bits tell the page so.
    if (channel.is_private && (bits & servers::perm::kRead) == 0) continue;
    view.channels.push_back(ServerChannelView{id, channel.name, channel.kind, channel.parent, channel.is_private, bits,
                                              servers::channel_pins(state, id)});
  }
  view.roles.reserve(4 + state.roles.size());
  for (uint8_t i = 0; i < 4; ++i) {
    // With i = 0 this pairs the id of role value 1 with the first name and the first permission
    // set. The last field is true for built-in roles and false for the server's own.
    view.roles.push_back(ServerRoleView{servers::builtin_role_id(static_cast<servers::BuiltInRole>(i + 1)),
                                        kBuiltInRoleNames[i], servers::kBuiltInRolePermissions[i], true});
  }
  for (const auto& [id, role] : state.roles) view.roles.push_back(ServerRoleView{id, role.name, role.permissions, false});
  view.members.reserve(members.size());
  for (const records::Key32& m : members) {
    view.members.push_back(ServerMemberView{m, member_role_ids(state, m), servers::server_permissions(state, m)});
  }
  view.banned.assign(state.banned.begin(), state.banned.end());
  // Worked out from the state and not from the members list, so it is filled in even when that
  // list is empty.
  view.my_permissions = servers::server_permissions(state, self);
  view.active = active;
  return view;
}

std::vector<ServerEmoji> server_emoji_of(const records::ServerState& state) {
  std::vector<ServerEmoji> out;
  out.reserve(state.emoji.size());
  for (const auto& [id, e] : state.emoji) out.push_back(ServerEmoji{id, e.shortcode, e.blob, e.animated, e.sticker});
  return out;
}

Result<std::vector<ServerListEntry>, EngineError> server_list_in(Engine& engine, UnlockedSession& session) {
  std::vector<GroupRecord> records = ORV_TRY(list_group_records(engine, session));
  std::vector<ServerListEntry> out;
  for (GroupRecord& record : records) {
    // Checked before the state is loaded, so a damaged state can fail the list only through a
    // record that is a server.
    if (record.kind_index() != GroupKindIndex::kServer) continue;
    // A missing state is no error here: the entry is still listed, with its last field false.
    std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, record.room));
    // Only the name is moved out of the record; its room and state are still read from it in the
    // same expression.
    out.push_back(ServerListEntry{record.room, std::move(record.name), record.state != GroupState::kLeft,
                                  state.has_value()});
  }
  return out;
}

Result<ServerView, EngineError> server_view_in(Engine& engine, UnlockedSession& session, const records::Id16& server) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, server));
  // The null check must come first, since the kind is read through the optional.
  if (!record || record->kind_index() != GroupKindIndex::kServer) return Err(EngineError::invalid_input("server"));
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Err(EngineError::invalid_input("server"));
  const bool active = record->state != GroupState::kLeft;
  std::vector<records::Key32> members;
  // The MLS group is loaded only while the record is not left; otherwise members stays empty and a
  // left server can still be viewed.
  if (active) {
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, server));
    members = group_member_identities(group);
  }
  ServerView view = build_server_view(*state, session.identity().keys.identity_key(), members, active);
  // For a left group the log is read with the state's head to find who removed this identity. An
  // active view skips the log, and removed_by keeps its initial value.
  if (!active) {
    const std::vector<records::ServerLogEntry> log = ORV_TRY(load_server_log(*session.identity().store, server));
    view.removed_by = servers::removed_by(log, state->head, session.identity().keys.identity_key());
  }
  return view;
}

Result<std::vector<ServerEmoji>, EngineError> list_server_emoji_in(UnlockedSession& session,
                                                                   const records::Id16& server) {
  // The group record is not consulted, so the state alone decides whether there is an answer, even
  // after the group is left.
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Err(EngineError::invalid_input("server"));
  return server_emoji_of(*state);
}

Result<std::vector<ServerListEntry>, EngineError> server_list(Engine& engine) {
  // The guard is a local, so the lock is held until the helper has returned its result.
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  return server_list_in(engine, session);
}

Result<ServerView, EngineError> server_view(Engine& engine, const records::Id16& server) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  return server_view_in(engine, session, server);
}

Result<std::vector<ServerEmoji>, EngineError> list_server_emoji(Engine& engine, const records::Id16& server) {
  SessionGuard guard = engine.lock_session();
  UnlockedSession& session = *ORV_TRY(engine.unlocked_session(guard));
  return list_server_emoji_in(session, server);
}

Result<std::optional<std::vector<ServerEmojiEntry>>, EngineError> EngineServerRooms::registry(
    UnlockedSession& session, const records::Id16& server) {
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  // Unlike list_server_emoji_in, a server without state is a successful empty optional here. A
  // server with state but no emoji gives a present, empty vector, so the two can be told apart.
  if (!state) return std::optional<std::vector<ServerEmojiEntry>>();
  std::vector<ServerEmojiEntry> out;
  out.reserve(state->emoji.size());
  for (auto& [id, e] : state->emoji) out.push_back(ServerEmojiEntry{id, std::move(e)});
  return std::optional<std::vector<ServerEmojiEntry>>(std::move(out));
}

Result<std::vector<ServerListEntry>, EngineError> EngineServerRooms::server_list(UnlockedSession& session) {
  // Goes straight to the helper because the caller already holds the session lock that the free
  // function would take again.
  return server_list_in(engine_, session);
}

Result<ServerView, EngineError> EngineServerRooms::server_view(UnlockedSession& session, const records::Id16& server) {
  return server_view_in(engine_, session, server);
}

}  // namespace orv::engine
