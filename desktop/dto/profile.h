// Page records of profiles: the active identity's own (or a user found by
// name) as peers receive it, and someone's profile as this device shows it.
// Absent values are written as null, never left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity/profile_card.h"
#include "core/records/profile.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kProfileModule = "orvane_desktop_lib::dto::profile";

struct ProfileDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ProfileDto";
  static constexpr std::string_view kModule = kProfileModule;
  static constexpr std::string_view kDoc =
      " The active identity's profile as peers receive it, with what the\n"
      " settings screens need to edit it.";
  std::string identity;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> banner;
  std::optional<std::vector<std::string>> theme;
  std::optional<std::string> font;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("identity", &ProfileDto::identity), member("username", &ProfileDto::username),
        member("display_name", &ProfileDto::display_name),
        member("avatar", &ProfileDto::avatar, " BLAKE3 hash of the profile picture, hex."),
        member("banner", &ProfileDto::banner, " BLAKE3 hash of the animated banner, hex."),
        member("theme", &ProfileDto::theme, " Theme colours, `#RRGGBB`."), member("font", &ProfileDto::font));
  }
};

struct PublicProfileDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "PublicProfileDto";
  static constexpr std::string_view kModule = kProfileModule;
  static constexpr std::string_view kDoc = " Someone's profile as this device shows it";
  std::string identity;
  std::string username;
  std::string display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> banner;
  std::optional<std::vector<std::string>> theme;
  std::optional<std::string> font;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("identity", &PublicProfileDto::identity), member("username", &PublicProfileDto::username),
        member("display_name", &PublicProfileDto::display_name),
        member("avatar", &PublicProfileDto::avatar,
               " BLAKE3 hash of the profile picture, hex; `avatar_of` fetches it."),
        member("banner", &PublicProfileDto::banner, " BLAKE3 hash of the animated banner, hex."),
        member("theme", &PublicProfileDto::theme, " Theme colours, `#RRGGBB`."),
        member("font", &PublicProfileDto::font));
  }
};

// profile_dto_from_card fills the record from a verified card: hashes as
// hex, the theme list and font copied, each absent value as none.
ProfileDto profile_dto_from_card(const records::ProfileCard& card);
// public_profile_dto_from_card takes the asked identity and the profile the
// engine shows for it.
PublicProfileDto public_profile_dto_from_card(const Key32& identity, const identity::VerifiedProfile& profile);

// find_user_reply_json / public_profile_reply_json write null for no
// record; signed_profile_reply_json always writes the object.
std::string find_user_reply_json(const std::optional<ProfileDto>& dto);
std::string signed_profile_reply_json(const ProfileDto& dto);
std::string public_profile_reply_json(const std::optional<PublicProfileDto>& dto);

}  // namespace orv::desktop::dto
