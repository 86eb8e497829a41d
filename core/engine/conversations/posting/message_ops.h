// The engine steps of the message commands that are more than one post:
// reading a room/message id pair the page sent, and the edit of one's own
// message that keeps what the text does not replace.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/records/names.h"

namespace orv::engine {

// parse_room_message_args reads the room id, then the message id, each
// exactly 32 hex digits of either case with nothing trimmed; a bad room is
// InvalidInput "room" (whatever the message), a bad message InvalidInput
// "message". Pure.
EngineResult<std::pair<records::Id16, records::Id16>> parse_room_message_args(std::string_view room,
                                                                              std::string_view message);

// edit_own_message replaces the text of `message` in `room` and adds the
// picked custom emoji. The picks are resolved first (each server's
// registry under its own hold of the session lock); then the room is read
// under one hold and the edit posted under another, so the send path's
// target check at posting time is what decides: a message that is missing
// or not this identity's is InvalidInput "message" there.
//
// The edit starts from the message as the room shows it (the author's
// latest edit): its attachments and GIF stay, its emoji uses stay except
// those whose shortcode equals a pick's, and the picks' uses follow in pick
// order. A missing or deleted message starts from empty content (a deleted
// one keeps its uses). The post's limits apply to the whole new body and
// use list.
EngineResult<void> edit_own_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                    std::string text, std::span<const EmojiPick> picks);

}  // namespace orv::engine
