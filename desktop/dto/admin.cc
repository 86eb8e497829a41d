#include "desktop/dto/admin.h"

#include <utility>

namespace orv::desktop::dto {

std::string announcement_id_hex(uint64_t id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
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

std::string admin_stats_reply_json(const AdminStatsDto& dto) { return to_page_json(dto); }
std::string announcement_json(const AnnouncementDto& dto) { return to_page_json(dto); }
std::string announcement_reply_json(const AnnouncementDto& dto) { return announcement_json(dto); }
std::string suspended_accounts_json(const std::vector<SuspendedAccountDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
