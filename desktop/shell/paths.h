// config_paths: where the saved configuration and the engine's data live;
// cache_path, users_cache_home and confine_cache: the cache folder that is
// the program's own, and the user's.
//
// Thread contract: config_paths, cache_path and users_cache_home are pure functions of the
// environment reader they are given; confine_cache changes the process's
// environment and runs first in main, before any other thread exists.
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

// cache_path is the program's own cache folder: $XDG_CACHE_HOME (else
// $HOME/.cache, by the same rules) followed by app.orvane.desktop. A base
// whose last element is already app.orvane.desktop is that folder itself:
// a program started by this one (the restart after an update) inherits the
// confined variable. The error is "unknown path". Nothing is created.
Result<std::string, std::string> cache_path(const EnvReader& env);

// users_cache_home is the cache folder cache_path's folder lies in, the
// one every other program of the user keeps its caches in: what a program
// this one starts for the user (the browser a link opens) is given, so
// that it keeps its caches where it always does.
Result<std::string, std::string> users_cache_home(const EnvReader& env);

// confine_cache makes cache_path's folder (0700, with its parents) and
// points $XDG_CACHE_HOME at it. The web process's sandbox binds the cache
// folder the program uses read-write, so this narrows the bind from every
// program's caches to this one's; it must run before anything reads the
// variable (GLib keeps the first value it sees). The error says what could
// not be done, and the variable is left as it was.
Result<void, std::string> confine_cache();

}  // namespace orv::desktop
