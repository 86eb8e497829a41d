// Page records of the relay's administration: the relay's counts, one
// suspended account, and the owner's announcement with its level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/relay/records_groups.h"
#include "core/relay/records_info.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kAdminModule = "orvane_desktop_lib::dto::admin";

// AdminStatsDto is the relay's statistics record itself: its fields are
// listed once, in relay::AdminStats, and the page receives them in that
// order under their member names.
using AdminStatsDto = relay::AdminStats;

template <>
struct FieldsDecl<relay::AdminStats> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AdminStatsDto";
  static constexpr std::string_view kModule = kAdminModule;
  static constexpr std::string_view kDoc = " Counts across the relay (`GET /v1/admin/stats`).";
  static constexpr FieldDoc field_docs[] = {
      {"signed_in_now", " Distinct identities with a live session (sessions last minutes)."},
      {"owner_pinned", " Whether `ORVANE_OWNER` names the owner by key rather than username."},
  };
};

struct SuspendedAccountDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "SuspendedAccountDto";
  static constexpr std::string_view kModule = kAdminModule;
  static constexpr std::string_view kDoc = " A suspended account: its key, and the username it keeps meanwhile.";
  std::string identity;
  std::optional<std::string> username;
  static constexpr auto dto_members() {
    return std::make_tuple(member("identity", &SuspendedAccountDto::identity),
                           member("username", &SuspendedAccountDto::username));
  }
};

enum class AnnouncementLevelDto : uint8_t { kInfo = 0, kWarning = 1 };

template <>
struct EnumDecl<AnnouncementLevelDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AnnouncementLevelDto";
  static constexpr std::string_view kModule = kAdminModule;
  static constexpr std::string_view kDoc = " How an announcement is shown.";
  static constexpr VariantDecl variants[] = {{"Info", ""}, {"Warning", ""}};
};

struct AnnouncementDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "AnnouncementDto";
  static constexpr std::string_view kModule = kAdminModule;
  static constexpr std::string_view kDoc =
      " The owner's announcement, plain text. `id` (16 hex characters) is what\n"
      " a dismissal is remembered by.";
  std::string id;
  std::string text;
  AnnouncementLevelDto level = AnnouncementLevelDto::kInfo;
  uint64_t posted_at_ms = 0;
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &AnnouncementDto::id), member("text", &AnnouncementDto::text),
                           member("level", &AnnouncementDto::level),
                           member("posted_at_ms", &AnnouncementDto::posted_at_ms));
  }
};

// announcement_id_hex writes a 64-bit id as 16 lower-case hex digits,
// zero-padded on the left.
std::string announcement_id_hex(uint64_t id);
// announcement_dto_from_relay converts the relay's announcement record.
AnnouncementDto announcement_dto_from_relay(relay::Announcement a);

// announcement_level_from_name maps a variant's page name ("info",
// "warning", compared byte for byte) to the level; none for any other text.
std::optional<AnnouncementLevelDto> announcement_level_from_name(std::string_view name);

// suspended_account_dto_from_relay: the key as hex, the username's text or
// none.
SuspendedAccountDto suspended_account_dto_from_relay(const relay::SuspendedAccount& account);

std::string admin_stats_reply_json(const AdminStatsDto& dto);
std::string announcement_reply_json(const AnnouncementDto& dto);
std::string suspended_list_reply_json(const std::vector<SuspendedAccountDto>& list);

}  // namespace orv::desktop::dto
