/*
 * Works out the configuration, data and cache folders from environment variables. One helper picks
 * a base folder and another appends names to it without doubling slashes; the public functions
 * combine the two. confine_cache reads the real environment and points XDG_CACHE_HOME at the
 * program's own folder, after which cache_path still has to give that same folder.
 */
#include "desktop/shell/paths.h"

#include <stdlib.h>

#include <cstdlib>
#include <optional>

#include "core/fs/fs.h"

namespace orv::desktop {

namespace {

std::optional<std::string> base(const EnvReader& env, const char* var, const char* under_home) {
  // A value that is not absolute is invalid and ignored, as if unset: a
  // relative base would move with the working folder.
  const char* v = env(var);
  // Testing the first byte also rejects an empty value, which starts with its closing NUL.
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
  // Stops at one character so that the root survives: "/d//" becomes "/d", but "/" stays "/".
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

Result<std::string, std::string> cache_path(const EnvReader& env) {
  auto cache = base(env, "XDG_CACHE_HOME", ".cache");
  if (!cache) {
    return Err(std::string("unknown path"));
  }
  std::string dir = std::move(*cache);
  // Without this, rfind below would find the closing slash and the last element would look empty.
  while (dir.size() > 1 && dir.back() == '/') {
    dir.pop_back();
  }
  if (std::string_view(dir).substr(dir.rfind('/') + 1) == kAppIdentifier) {
    return dir;
  }
  return join(std::move(dir), kAppIdentifier);
}

Result<std::string, std::string> users_cache_home(const EnvReader& env) {
  auto own = cache_path(env);
  if (!own) {
    return Err(own.error());
  }
  // Going through cache_path gives the same answer before and after confine_cache has run.
  return fs::parent_dir(own.value());
}

Result<void, std::string> confine_cache() {
  auto dir = cache_path([](const char* name) -> const char* { return std::getenv(name); });
  if (!dir) {
    return Err("the cache folder is not known: " + dir.error());
  }
  auto made = fs::PosixFileSystem::instance().create_dirs(dir.value());
  if (!made) {
    return Err("the cache folder " + dir.value() + " cannot be made: " + made.error().to_string());
  }
  // The 1 replaces a value that is already set.
  if (::setenv("XDG_CACHE_HOME", dir.value().c_str(), 1) != 0) {
    return Err(std::string("the cache folder cannot be set"));
  }
  return Ok();
}

}  // namespace orv::desktop
