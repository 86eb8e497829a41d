/*
 * Converts AppConfig to and from JSON and moves it between memory and disk. Readers and writers
 * share the field lists declared in the structs, so a member added there reaches every form.
 * Loading keeps three outcomes apart: no file, a file that cannot be used, and an I/O failure.
 */
#include "desktop/config/config.h"

#include <cerrno>

namespace orv::desktop {

Result<AppConfig, json::ParseError> read_app_config_value(const json::Value& v) {
  AppConfig out;
  auto r = json::read_json(v, out);
  // The record is handed out only after a complete read, so callers never see a half-filled one.
  if (!r) return Err(std::move(r).error());
  return out;
}

Result<AppConfig, json::ParseError> read_app_config(ByteView text) { return json::from_json<AppConfig>(text); }

std::string config_file_text(const AppConfig& config) {
  // The file keeps every other character as UTF-8, U+2028 included.
  json::Writer w(json::Writer::Options{2, false});
  json::write_json(w, config);
  return w.take();
}

std::string config_json(const AppConfig& config) { return json::to_json(config); }

std::string config_temp_path(const std::string& path) { return fs::temp_path_for(path); }

Result<std::optional<AppConfig>, AppError> load_config(fs::FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path, kConfigFileMaxBytes);
  if (!bytes) {
    if (bytes.error().not_found()) return std::optional<AppConfig>();
    // EFBIG counts as an unusable file only when the read step reports it; from another step it
    // stays an I/O error.
    if (bytes.error().op == fs::FsOp::kRead && bytes.error().code == EFBIG) {
      return Err(config_invalid_error("the saved configuration does not parse: the file is larger than 1 MiB"));
    }
    return Err(app_error_from_io(bytes.error()));
  }
  auto config = read_app_config(*bytes);
  if (!config) {
    return Err(config_invalid_error("the saved configuration does not parse: " + config.error().to_string()));
  }
  return std::optional<AppConfig>(std::move(config).value());
}

Result<void, AppError> save_config_file(fs::FileSystem& fs, const std::string& path, const AppConfig& config) {
  const std::string dir = fs::parent_dir(path);
  // The temporary file is created beside the target, so the folder has to exist first.
  if (auto made = fs.create_dirs(dir); !made) return Err(app_error_from_io(made.error()));
  const std::string text = config_file_text(config);
  if (auto written = fs::write_file_atomic(fs, path, as_bytes(text)); !written) {
    return Err(app_error_from_io(written.error()));
  }
  return {};
}

Result<void, AppError> delete_config_files(fs::FileSystem& fs, const std::string& path) {
  std::optional<fs::FsError> first;
  // The real file goes first, so its error is the one reported when both removals fail.
  for (const std::string& p : {path, config_temp_path(path)}) {
    auto removed = fs.remove(p);
    if (!removed && !removed.error().not_found() && !first) first = removed.error();
  }
  if (first) return Err(app_error_from_io(*first));
  return {};
}

}  // namespace orv::desktop
