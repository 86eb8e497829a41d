// The room list of the page: the direct-message room of a key, and every
// room the user is in with its unread count and newest message.
//
// The host keeps no read state: the page hands in its read markers with
// every room_summaries call and the count is made again from the rooms'
// stored operations.
//
// Thread contract: any thread. dm_room holds the engine's session lock
// only while it reads the own key; room_summaries takes and releases it
// once per read (status, friends, groups, servers, each server's view,
// each room), never across two, so other commands run between its reads
// and two rooms' summaries may reflect different moments.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/engine/room_logic/message_view.h"
#include "core/engine/room_logic/fold.h"
#include "core/records/stamp.h"
#include "desktop/dto/rooms.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// dm_room: "The direct message room with `friend`." `friend` is 64 hex
// digits of either case (anything else is invalid "friend", before the
// engine is looked at); the own key is invalid "friend" too. Answers 32
// lower-case hex digits.
Result<std::string, AppError> dm_room(DesktopState& state, std::string_view friend_key);

// room_summaries: "Every room the user is in, with its unread count and
// newest message." The markers are parsed first (a bad room id is invalid
// "room", a bad stamp device invalid "stamp"; a later marker for a room
// wins), so a bad one is refused even with no engine. Anything but an
// unlocked engine is "the vault is locked". Rooms in order: the direct
// rooms of established friends in the friend list's order, the active
// groups, then the readable channels of every active server whose log has
// arrived, in the view's order; a room reached twice is listed at its
// first place. Markers for rooms not listed are ignored. Any read that
// fails ends the call with its error; no partial list is answered.
Result<std::vector<dto::RoomSummaryDto>, AppError> room_summaries(DesktopState& state,
                                                                  const std::vector<dto::ReadMarkerDto>& markers);

// summarize_room: unread counts the messages (oldest first as given) whose
// author is not `me` (no device of this identity counts), that are not
// deleted and, with a marker, whose stamp comes strictly after it; it
// saturates at 4,294,967,295. `last` is the final message, deleted or not;
// null for an empty room. Pure.
dto::RoomSummaryDto summarize_room(const records::Id16& room, std::span<const engine::RoomMessage> messages,
                                   const records::Key32& me, const std::optional<records::Stamp>& marker);
// The same from the messages' heads (oldest first as given), which is what
// room_summaries reads: a room's summary never needs its messages' views.
dto::RoomSummaryDto summarize_room(const records::Id16& room, std::span<const engine::rooms::MessageHead> heads,
                                   const records::Key32& me, const std::optional<records::Stamp>& marker);

}  // namespace orv::desktop
