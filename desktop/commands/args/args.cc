/*
 * Reads single typed arguments from a bridge invocation, each function pairing one argument name
 * constant with the type it must parse as. The reader's result is returned unchanged, so a refusal
 * reaches the caller as the reader made it.
 */
#include "desktop/commands/args/args.h"

namespace orv::desktop {

Result<dto::NewContentDto, ArgRefusal> parse_new_content_arg(bridge::ArgReader& invoke) {
  return invoke.get<dto::NewContentDto>(kContentArg);
}

Result<dto::EmojiPickDto, ArgRefusal> parse_emoji_pick_arg(bridge::ArgReader& invoke) {
  return invoke.get<dto::EmojiPickDto>(kEmojiArg);
}

Result<dto::GifDto, ArgRefusal> parse_gif_arg(bridge::ArgReader& invoke) { return invoke.get<dto::GifDto>(kGifArg); }

Result<dto::ChannelKindDto, ArgRefusal> parse_channel_kind_arg(bridge::ArgReader& invoke) {
  return invoke.get<dto::ChannelKindDto>(kChannelKindArg);
}

Result<dto::AnnouncementLevelDto, ArgRefusal> parse_announcement_level_arg(bridge::ArgReader& invoke) {
  return invoke.get<dto::AnnouncementLevelDto>(kAnnouncementLevelArg);
}

// The list is one argument: the caller gets the whole vector or a refusal, never part of it.
Result<std::vector<dto::ReadMarkerDto>, ArgRefusal> parse_markers_arg(bridge::ArgReader& invoke) {
  return invoke.get<std::vector<dto::ReadMarkerDto>>(kMarkersArg);
}

}  // namespace orv::desktop
