// The page record of one identity of the account (the main identity or a
// burner).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/sessions/identities/identities.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

struct IdentityDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "IdentityDto";
  static constexpr std::string_view kModule = "orvane_desktop_lib::dto::identity";
  static constexpr std::string_view kDoc = " One identity of the account.";
  uint32_t index = 0;
  std::string identity;
  std::string username;
  bool active = false;
  static constexpr auto dto_members() {
    return std::make_tuple(member("index", &IdentityDto::index, " 0 is the main identity; 1 and 2 are burners."),
                           member("identity", &IdentityDto::identity), member("username", &IdentityDto::username),
                           member("active", &IdentityDto::active,
                                  " Whether this is the identity the app is acting as."));
  }
};

// identity_dto_from_engine copies the index and flag, writes the key as
// hex and moves the username over.
IdentityDto identity_dto_from_engine(engine::IdentitySummary identity);
std::string identity_json(const IdentityDto& dto);
std::string identity_reply_json(const IdentityDto& dto);
std::string identity_list_reply_json(const std::vector<IdentityDto>& list);

}  // namespace orv::desktop::dto
