/*
 * Copies two kinds of profile, a user's card and the profile shown for someone, into page records,
 * and writes those records as JSON. Small helpers turn the optional hash, theme and font into
 * text, so that both conversions treat an absent value alike. A conversion runs first; its record
 * owns all its strings, and a reply function then writes it.
 */
#include "desktop/dto/profile.h"

namespace orv::desktop::dto {

namespace {

std::optional<std::string> hex_of(const std::optional<Key32>& hash) {
  if (!hash) return std::nullopt;
  return records::hex32_string(*hash);
}

// No theme and an empty theme stay apart: the first returns none, the second an empty list.
std::optional<std::vector<std::string>> theme_of(const std::optional<std::vector<records::HexColour>>& theme) {
  if (!theme) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(theme->size());
  for (const auto& c : *theme) out.push_back(c.str());
  return out;
}

std::optional<std::string> font_of(const std::optional<records::FontId>& font) {
  if (!font) return std::nullopt;
  return font->str();
}

}  // namespace

ProfileDto profile_dto_from_card(const records::ProfileCard& card) {
  ProfileDto dto;
  dto.identity = records::hex32_string(card.identity_key);
  dto.username = card.username.str();
  dto.display_name = card.display_name;
  dto.avatar = hex_of(card.avatar_hash);
  dto.banner = hex_of(card.banner_hash);
  dto.theme = theme_of(card.theme);
  dto.font = font_of(card.font);
  return dto;
}

// The identity comes from the caller; the profile supplies all the rest.
PublicProfileDto public_profile_dto_from_card(const Key32& identity, const identity::VerifiedProfile& profile) {
  PublicProfileDto dto;
  dto.identity = records::hex32_string(identity);
  dto.username = profile.username.str();
  dto.display_name = profile.display_name;
  dto.avatar = hex_of(profile.avatar);
  dto.banner = hex_of(profile.banner);
  dto.theme = theme_of(profile.theme);
  dto.font = font_of(profile.font);
  return dto;
}

std::string find_user_reply_json(const std::optional<ProfileDto>& dto) { return to_page_json(dto); }
std::string signed_profile_reply_json(const ProfileDto& dto) { return to_page_json(dto); }
std::string public_profile_reply_json(const std::optional<PublicProfileDto>& dto) { return to_page_json(dto); }

}  // namespace orv::desktop::dto
