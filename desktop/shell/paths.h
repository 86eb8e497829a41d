// config_paths: where the saved configuration and the engine's data live.
//
// Thread contract: a pure function of the environment reader it is given.
#pragma once

#include <functional>
#include <string>

#include "core/base/result.h"

namespace orv::desktop {

// The application's folder name under the user's configuration and data
// folders.
inline constexpr std::string_view kAppIdentifier = "app.orvane.desktop";

struct AppPaths {
  std::string config_file;  // <config base>/app.orvane.desktop/config.json
  std::string engine_dir;   // <data base>/app.orvane.desktop/engine
  bool operator==(const AppPaths&) const = default;
};

// EnvReader answers a variable's value, or null when it is not set.
using EnvReader = std::function<const char*(const char*)>;

// config_paths resolves $XDG_CONFIG_HOME (else $HOME/.config) and
// $XDG_DATA_HOME (else $HOME/.local/share). A variable that is empty or not
// an absolute path counts as unset. No absolute base at all (no such
// variable and no absolute $HOME) is the error "unknown path". Nothing is
// created.
Result<AppPaths, std::string> config_paths(const EnvReader& env);

}  // namespace orv::desktop
