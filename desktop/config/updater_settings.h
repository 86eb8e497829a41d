// UpdaterSettings: the self-updater's fixed settings, from the build
// settings ORVANE_UPDATER_ENDPOINT and ORVANE_UPDATER_PUBKEY (checked when
// the build is configured: an endpoint needs an https address and a
// 152-character key). A build without them (a development build) checks
// for nothing and contacts nothing.
#pragma once

#include <string>
#include <vector>

namespace orv::desktop {

struct UpdaterSettings {
  // endpoints: the release manifest's address; empty in development builds.
  std::vector<std::string> endpoints;
  // pubkey: the standard base64 of the minisign public-key file that
  // release packages must be signed with; the trust anchor of every update.
  std::string pubkey;
  // windows_install_mode: how a Windows installer would run; carried, and
  // not used on this platform.
  std::string windows_install_mode = "passive";
  bool operator==(const UpdaterSettings&) const = default;
};

UpdaterSettings built_in_updater_settings();

}  // namespace orv::desktop
