#include "desktop/shell/paths.h"

#include <optional>

namespace orv::desktop {

namespace {

std::optional<std::string> base(const EnvReader& env, const char* var, const char* under_home) {
  // A value that is not absolute is invalid and ignored, as if unset: a
  // relative base would move with the working folder.
  const char* v = env(var);
  if (v != nullptr && *v == '/') {
    return std::string(v);
  }
  const char* home = env("HOME");
  if (home == nullptr || *home != '/') {
    return std::nullopt;
  }
  return std::string(home) + "/" + under_home;
}

std::string join(std::string dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  if (dir != "/") {
    dir += "/";
  }
  dir += name;
  return dir;
}

}  // namespace

Result<AppPaths, std::string> config_paths(const EnvReader& env) {
  auto config = base(env, "XDG_CONFIG_HOME", ".config");
  if (!config) {
    return Err(std::string("unknown path"));
  }
  auto data = base(env, "XDG_DATA_HOME", ".local/share");
  if (!data) {
    return Err(std::string("unknown path"));
  }
  AppPaths p;
  p.config_file = join(join(*config, kAppIdentifier), "config.json");
  p.engine_dir = join(join(*data, kAppIdentifier), "engine");
  return p;
}

}  // namespace orv::desktop
