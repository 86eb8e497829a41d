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
// $XDG_DATA_HOME (else $HOME/.local/share). An empty variable counts as
// unset. A base that is not absolute, or no base at all, is the error
// "unknown path": a relative base would move with the working folder.
// Nothing is created.
Result<AppPaths, std::string> config_paths(const EnvReader& env);

}  // namespace orv::desktop
