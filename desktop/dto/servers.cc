#include "desktop/dto/servers.h"

namespace orv::desktop::dto {

ChannelKindDto channel_kind_dto_from_engine(records::ChannelKind kind) {
  switch (kind) {
    case records::ChannelKind::kText:
      return ChannelKindDto::kText;
    case records::ChannelKind::kVoice:
      return ChannelKindDto::kVoice;
    case records::ChannelKind::kScreen:
      return ChannelKindDto::kScreen;
  }
  return ChannelKindDto::kText;
}

std::string server_list_json(const std::vector<ServerInfoDto>& list) { return to_page_json(list); }
std::string server_view_reply_json(const ServerViewDto& view) { return to_page_json(view); }
std::string emoji_list_json(const std::vector<EmojiDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
