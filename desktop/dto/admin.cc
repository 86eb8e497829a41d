/*
 * Converts the relay's administration records into page records and writes those as JSON. Ids
 * leave as hex text, and a level name from the page is turned back into its enum value.
 */
#include "desktop/dto/admin.h"

#include <utility>

namespace orv::desktop::dto {

std::string announcement_id_hex(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    // The lowest four bits are written first, from the right end, so leading positions end up as
    // zeros: 0x2B puts 'b' at index 15, '2' at 14 and '0' elsewhere.
    out[static_cast<size_t>(i)] = kHex[id & 0xF];
    id >>= 4;
  }
  return out;
}

AnnouncementDto announcement_dto_from_relay(relay::Announcement a) {
  AnnouncementDto dto;
  dto.id = announcement_id_hex(a.id);
  dto.text = std::move(a.text);
  // The relay record decodes only its two levels.
  dto.level = a.level == relay::AnnouncementLevel::kWarning ? AnnouncementLevelDto::kWarning
                                                            : AnnouncementLevelDto::kInfo;
  dto.posted_at_ms = a.posted_at_ms;
  return dto;
}

std::optional<AnnouncementLevelDto> announcement_level_from_name(std::string_view name) {
  const auto& names = internal::enum_names<AnnouncementLevelDto>();
  for (size_t i = 0; i < names.size(); ++i) {
    // The cast needs the enum's values to run from 0 in the order of its declared variants:
    // "warning" sits at index 1, which is kWarning.
    if (names[i] == name) return static_cast<AnnouncementLevelDto>(i);
  }
  return std::nullopt;
}

SuspendedAccountDto suspended_account_dto_from_relay(const relay::SuspendedAccount& account) {
  SuspendedAccountDto dto;
  dto.identity = records::hex32_string(account.identity);
  if (account.username) dto.username = account.username->str();
  return dto;
}

std::string admin_stats_reply_json(const AdminStatsDto& dto) { return to_page_json(dto); }
std::string announcement_reply_json(const AnnouncementDto& dto) { return to_page_json(dto); }
std::string suspended_list_reply_json(const std::vector<SuspendedAccountDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
