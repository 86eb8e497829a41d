/*
 * Fills the updater settings from compiled-in constants; an empty endpoint leaves the list empty
 * instead of holding one empty string.
 */
#include "desktop/config/updater_settings.h"

#include <string_view>

#include "desktop/config/updater_build.h"

namespace orv::desktop {

UpdaterSettings built_in_updater_settings() {
  UpdaterSettings s;
  constexpr std::string_view endpoint = ORV_UPDATER_ENDPOINT;
  if (!endpoint.empty()) s.endpoints.emplace_back(endpoint);
  s.pubkey = ORV_UPDATER_PUBKEY;
  return s;
}

}  // namespace orv::desktop
