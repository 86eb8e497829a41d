#include "desktop/commands/rooms/summaries.h"

#include <map>
#include <set>
#include <utility>
#include <variant>

#include "core/engine/hub/engine.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/room_list.h"
#include "core/engine/state/rooms/rooms.h"
#include "desktop/commands/mod/parse_args.h"

namespace orv::desktop {

namespace {

AppError engine_fault(const records::EngineError& e) { return app_error_from_engine(e); }

// room_order collects the rooms to summarise, each read under its own hold
// of the session lock.
Result<std::vector<records::Id16>, AppError> room_order(engine::Engine& engine, const records::Key32& me) {
  std::vector<records::Id16> rooms;
  auto friends = engine::friend_list(engine);
  if (!friends) return Err(engine_fault(friends.error()));
  for (const engine::FriendListItem& f : *friends) {
    if (f.state == engine::FriendState::kFriends) rooms.push_back(engine::rooms::dm_room_id(me, f.identity));
  }
  auto groups = engine::list_groups(engine);
  if (!groups) return Err(engine_fault(groups.error()));
  for (const engine::GroupListEntry& g : *groups) {
    if (g.active) rooms.push_back(g.room);
  }
  std::vector<engine::ServerListEntry> servers;
  {
    engine::SessionGuard guard = engine.lock_session();
    auto session = engine.unlocked_session(guard);
    if (!session) return Err(engine_fault(session.error()));
    auto listed = engine.server_rooms().server_list(**session);
    if (!listed) return Err(engine_fault(listed.error()));
    servers = std::move(listed).value();
  }
  for (const engine::ServerListEntry& s : servers) {
    if (!s.active || !s.ready) continue;
    engine::SessionGuard guard = engine.lock_session();
    auto session = engine.unlocked_session(guard);
    if (!session) return Err(engine_fault(session.error()));
    auto view = engine.server_rooms().server_view(**session, s.server);
    if (!view) return Err(engine_fault(view.error()));
    guard.release();
    for (const engine::ServerChannelView& c : view->channels) rooms.push_back(c.id);
  }
  // A room reached twice keeps its first place.
  std::set<records::Id16> seen;
  std::vector<records::Id16> unique;
  unique.reserve(rooms.size());
  for (const records::Id16& r : rooms) {
    if (seen.insert(r).second) unique.push_back(r);
  }
  return unique;
}

}  // namespace

Result<std::string, AppError> dm_room(DesktopState& state, std::string_view friend_key) {
  records::Key32 peer = ORV_TRY(parse_hex_id32_arg(friend_key, "friend"));
  EngineHandle engine = ORV_TRY(current_engine(state));
  auto room = engine::dm_room_with(*engine, peer);
  if (!room) return Err(engine_fault(room.error()));
  return records::hex16_string(*room);
}

dto::RoomSummaryDto summarize_room(const records::Id16& room, std::span<const engine::RoomMessage> messages,
                                   const records::Key32& me, const std::optional<records::Stamp>& marker) {
  std::vector<dto::SummaryMessage> read;
  read.reserve(messages.size());
  for (const engine::RoomMessage& m : messages) {
    read.push_back(dto::SummaryMessage{m.id, m.author, records::Stamp{m.stamp.wall_ms, m.stamp.counter, m.stamp.device},
                                       !m.content.has_value()});
  }
  return dto::room_summary_from_messages(room, read, me, marker);
}

dto::RoomSummaryDto summarize_room(const records::Id16& room, std::span<const engine::rooms::MessageHead> heads,
                                   const records::Key32& me, const std::optional<records::Stamp>& marker) {
  std::vector<dto::SummaryMessage> read;
  read.reserve(heads.size());
  for (const engine::rooms::MessageHead& h : heads) read.push_back(dto::SummaryMessage{h.id, h.author, h.stamp, h.deleted});
  return dto::room_summary_from_messages(room, read, me, marker);
}

Result<std::vector<dto::RoomSummaryDto>, AppError> room_summaries(DesktopState& state,
                                                                  const std::vector<dto::ReadMarkerDto>& markers) {
  const std::map<records::Id16, records::Stamp> marks = ORV_TRY(parse_read_markers_arg(markers));
  EngineHandle engine = ORV_TRY(current_engine(state));
  const engine::EngineStatus status = engine->status();
  const auto* open = std::get_if<engine::Unlocked>(&status);
  if (!open) return Err(engine_fault(records::EngineError::locked()));
  const records::Key32 me = open->identity;
  const std::vector<records::Id16> rooms = ORV_TRY(room_order(*engine, me));
  std::vector<dto::RoomSummaryDto> out;
  out.reserve(rooms.size());
  for (const records::Id16& room : rooms) {
    auto heads = engine::load_room_heads(*engine, room);
    if (!heads) return Err(engine_fault(heads.error()));
    auto mark = marks.find(room);
    out.push_back(summarize_room(room, std::span<const engine::rooms::MessageHead>(*heads), me,
                                 mark == marks.end() ? std::nullopt : std::optional<records::Stamp>(mark->second)));
  }
  return out;
}

}  // namespace orv::desktop
