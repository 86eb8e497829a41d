// AppConfig and SfuConfig: the saved configuration, its JSON form (the same
// in "config.json", in save_config's `config` argument and in get_config's
// reply) and the three file operations.
//
// The file is UTF-8 JSON with no byte-order mark and no final newline, one
// member per line indented by two spaces, the sfu object's members by four:
//
//   {
//     "relayUrl": "https://relay.example.com",
//     "relayId": "<64 hex digits>",
//     "sfu": {
//       "addr": "sfu.example.com:4433",
//       "certDerB64": "<base64>"
//     },
//     "autoCheckUpdates": true
//   }
//
// with "sfu": null when there is no call server. Reading requires relayUrl,
// relayId and autoCheckUpdates; sfu may be absent or null; other members
// are skipped (and gone after the next save); a member given twice, a
// value of the wrong type or anything after the object is a fault.
//
// Thread contract: plain values and free functions. The file operations
// run under the desktop state's configuration lock, so at most one of them
// touches the file at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/fs/fs.h"
#include "desktop/error/error.h"
#include "desktop/json/record.h"

namespace orv::desktop {

// SfuConfig: where the SFU is and the certificate it is known by.
struct SfuConfig {
  // addr: a host name or IP address and a port, as the relay announces it,
  // stored unchanged (the engine receives it trimmed).
  std::string addr;
  // cert_der_b64: the SFU's certificate, DER, in standard base64.
  std::string cert_der_b64;

  static constexpr std::string_view kJsonName = "SfuConfig";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("addr", &SfuConfig::addr),
                           json::field("certDerB64", &SfuConfig::cert_der_b64));
  }
  bool operator==(const SfuConfig&) const = default;
};

// AppConfig: everything the app needs to build its engine, plus app
// preferences.
struct AppConfig {
  // relay_url: the relay's origin, stored exactly as the page gave it.
  std::string relay_url;
  // relay_id: the relay's public key, 64 hex digits (lower case once saved).
  std::string relay_id;
  // sfu: the relay deployment's SFU; none means no calls.
  std::optional<SfuConfig> sfu;
  // auto_check_updates: kept and returned for the page; the host does not
  // act on it.
  bool auto_check_updates = false;

  static constexpr std::string_view kJsonName = "AppConfig";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("relayUrl", &AppConfig::relay_url),
                           json::field("relayId", &AppConfig::relay_id), json::field("sfu", &AppConfig::sfu),
                           json::field("autoCheckUpdates", &AppConfig::auto_check_updates));
  }
  bool operator==(const AppConfig&) const = default;
};

// kConfigFileMaxBytes: a larger "config.json" is not read.
inline constexpr size_t kConfigFileMaxBytes = size_t{1} << 20;

// read_app_config reads one AppConfig from JSON text (the file or the
// command argument) by the rules above; the fault carries line and column.
Result<AppConfig, json::ParseError> read_app_config(ByteView text);
// read_app_config_value reads one AppConfig from an already parsed value.
Result<AppConfig, json::ParseError> read_app_config_value(const json::Value& v);

// config_file_text is the file layout; config_json the compact form.
std::string config_file_text(const AppConfig& config);
std::string config_json(const AppConfig& config);

// config_temp_path is the temporary sibling a save goes through
// ("config.json" -> "config.json.tmp").
std::string config_temp_path(const std::string& path);

// load_config reads the file: none when it does not exist, the
// configuration, an "io" error for another read failure, or config_invalid
// "the saved configuration does not parse: <fault at line L column C>".
// No rule of the configuration checks is applied here.
Result<std::optional<AppConfig>, AppError> load_config(fs::FileSystem& fs, const std::string& path);

// save_config_file creates the folder if needed and replaces the file
// through its temporary sibling: written, synced (opened without following
// a link), renamed over the file, folder synced. A failure is "io" and
// leaves the previous file in place; a crash at any point leaves the old
// file or the new one, never an empty or torn one.
Result<void, AppError> save_config_file(fs::FileSystem& fs, const std::string& path, const AppConfig& config);

// delete_config_files deletes the file and its temporary sibling, trying
// both; a missing file is success; otherwise the first failure as "io".
Result<void, AppError> delete_config_files(fs::FileSystem& fs, const std::string& path);

}  // namespace orv::desktop
