// The readers of the page's structured command arguments: the record a
// command takes (what to send, a custom emoji, a GIF), the two plain
// enumerations (a channel's kind, an announcement's level) and the read
// markers of room_summaries.
//
// Each reader takes the invoke's argument reader, which knows the command's
// name and holds the payload, and reads its one key with the bridge's
// record rules: an object's members by exact name (others ignored, one
// given twice refused, a required one missing refused), or an array of
// exactly the record's member count in declared order; enumerations by
// their exact name or {"name": null}. Its failure is the whole refusal
// text the page's invoke is rejected with,
//
//   invalid args `key` for command `name`: <reason>
//
// never an AppError. A command runs its readers before it touches the
// engine, in the order it takes its arguments.
//
// Thread contract: plain functions over the reader they are given, which
// belongs to the calling task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/commands/args/reader.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"

namespace orv::desktop {

// ArgRefusal is the text a command's invoke is rejected with.
using ArgRefusal = std::string;

inline constexpr std::string_view kContentArg = "content";
inline constexpr std::string_view kEmojiArg = "emoji";
inline constexpr std::string_view kGifArg = "gif";
inline constexpr std::string_view kChannelKindArg = "kind";
inline constexpr std::string_view kAnnouncementLevelArg = "level";
inline constexpr std::string_view kMarkersArg = "markers";

// parse_new_content_arg reads `content` (send_content): `gif` alone may be
// missing or null; `attachments` and `emoji` are required even when empty.
Result<dto::NewContentDto, ArgRefusal> parse_new_content_arg(bridge::ArgReader& invoke);
// parse_emoji_pick_arg reads `emoji` (react_with_emoji). The server id is
// not checked here: a command that resolves the pick refuses a bad one.
Result<dto::EmojiPickDto, ArgRefusal> parse_emoji_pick_arg(bridge::ArgReader& invoke);
// parse_gif_arg reads `gif` (gif_media): all five members, `width` and
// `height` unsigned 32-bit integers without fraction or exponent.
Result<dto::GifDto, ArgRefusal> parse_gif_arg(bridge::ArgReader& invoke);
// parse_channel_kind_arg reads `kind` (create_channel): "text", "voice" or
// "screen", case-sensitively.
Result<dto::ChannelKindDto, ArgRefusal> parse_channel_kind_arg(bridge::ArgReader& invoke);
// parse_announcement_level_arg reads `level` (admin_set_announcement):
// "info" or "warning", case-sensitively.
Result<dto::AnnouncementLevelDto, ArgRefusal> parse_announcement_level_arg(bridge::ArgReader& invoke);
// parse_markers_arg reads `markers` (room_summaries): a list of read
// markers, each a record of `roomId` and `sent` (a stamp record).
Result<std::vector<dto::ReadMarkerDto>, ArgRefusal> parse_markers_arg(bridge::ArgReader& invoke);

}  // namespace orv::desktop
