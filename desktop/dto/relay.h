// The page record of what a relay says about itself before anything is
// configured: its id, the fingerprint to compare, its call server and the
// owner's announcement. `relayId` and `sfu` have exactly the forms that the
// configuration saves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/relay/records_info.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/external.h"

namespace orv::desktop::dto {

struct RelayProbeDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RelayProbeDto";
  static constexpr std::string_view kModule = "orvane_desktop_lib::dto::relay";
  static constexpr std::string_view kDoc =
      " A relay's description, signed by the key its id names. The fields are\n"
      " those `AppConfig` saves, so the first-run screen saves them as they are.";
  std::string relay_id;
  std::string fingerprint;
  std::optional<SfuConfig> sfu;
  std::optional<AnnouncementDto> announcement;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("relay_id", &RelayProbeDto::relay_id, " The relay's public key: 64 hex characters."),
        member("fingerprint", &RelayProbeDto::fingerprint,
               " The first 16 hex characters of the id in groups of four\n"
               " (`a3f9 71c2 5b0e 44d8`), for the user to compare."),
        member("sfu", &RelayProbeDto::sfu, " The deployment's SFU, or `null` if it runs no calls."),
        member("announcement", &RelayProbeDto::announcement,
               " The owner's announcement for everyone, or `null`. Plain text: show\n"
               " it as it is, never as markup or links."));
  }
};

// relay_fingerprint is the first 16 hex digits of the relay's key in four
// groups of four joined by single spaces (19 characters).
std::string relay_fingerprint(const Key32& relay_key);

// relay_probe_dto_from_info builds the answer of a probe from the relay's
// verified description: the certificate in padded standard base64, the
// announcement's id as 16 hex digits.
RelayProbeDto relay_probe_dto_from_info(relay::RelayInfo info);
std::string relay_probe_reply_json(const RelayProbeDto& dto);

}  // namespace orv::desktop::dto
