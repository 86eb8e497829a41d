// AppError: the error every page command returns, and the one table that
// turns an engine error into it.
//
// The page never sees an EngineError. `code` is the page's number for the
// kind (engine kinds have page numbers of their own: no_vault is 1, not the
// engine's 0), 1000 plus the refusal code for a relay refusal, and 2001 to
// 2003 for the desktop's own kinds; `kind` is the snake_case name; `message`
// is the engine error's own text; `field` names the form input at fault.
//
// Thread contract: plain values; the functions keep no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/fs/fs.h"
#include "core/records/engine_error.h"
#include "desktop/json/record.h"

namespace orv::desktop {

// ErrorField is the form input an error belongs to; in JSON a bare
// camelCase string.
enum class ErrorField : uint8_t {
  kAccountName,
  kUsername,
  kPassword,
  kRecoveryPhrase,
  kCode,
  kInvite,
};

std::string_view error_field_name(ErrorField f);
void write_json(json::Writer& w, ErrorField f);
json::ReadResult read_json(const json::Value& v, ErrorField& out);

// AppError is the error every command returns. JSON:
// {"code":8,"kind":"relay_unreachable","message":"...","field":null}
struct AppError {
  uint32_t code = 0;
  std::string kind;
  std::string message;
  std::optional<ErrorField> field;

  // to_string is the text form: "config_invalid (2002): <message>".
  std::string to_string() const;
  // to_json is the compact JSON object.
  std::string to_json() const { return json::to_json(*this); }

  static constexpr std::string_view kJsonName = "AppError";
  static constexpr auto json_fields() {
    return std::make_tuple(json::field("code", &AppError::code), json::field("kind", &AppError::kind),
                           json::field("message", &AppError::message), json::field("field", &AppError::field));
  }
  bool operator==(const AppError&) const = default;
};

// The desktop's own kinds.
inline constexpr uint32_t kNotConfiguredCode = 2001;
inline constexpr uint32_t kConfigInvalidCode = 2002;
inline constexpr uint32_t kIoCode = 2003;

// app_error_from_engine maps an engine error by the one table; it cannot
// fail.
AppError app_error_from_engine(const records::EngineError& e);

// not_configured_error: no engine yet, "no relay is configured yet".
AppError not_configured_error();
// no_sfu_error: no call server saved, "no SFU is configured, so calls are off".
AppError no_sfu_error();
// config_invalid_error: a configuration check refused, with its message.
AppError config_invalid_error(std::string message);
// app_error_from_io: a failed file or runtime step, with its description.
AppError app_error_from_io(const fs::FsError& e);
AppError app_error_from_io(std::string description);

}  // namespace orv::desktop
