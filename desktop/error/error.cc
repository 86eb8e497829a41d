#include "desktop/error/error.h"

#include <array>
#include <string>

namespace orv::desktop {

namespace {

using records::EngineErrorKind;
using records::RelayErrorCode;

struct EngineRow {
  EngineErrorKind kind;
  uint32_t code;
  std::optional<ErrorField> field;  // for the kinds that always carry one
};

// The page's number for every engine kind. The numbers are not the
// engine's: the page's list was fixed first and kept when kinds were added.
constexpr std::array<EngineRow, 20> kEngineRows = {{
    {EngineErrorKind::kNoVault, 1, std::nullopt},
    {EngineErrorKind::kVaultExists, 2, std::nullopt},
    {EngineErrorKind::kLocked, 3, std::nullopt},
    {EngineErrorKind::kWrongPassword, 4, ErrorField::kPassword},
    {EngineErrorKind::kVaultCorrupt, 5, std::nullopt},
    {EngineErrorKind::kInvalidInput, 7, std::nullopt},  // field by the input's name
    {EngineErrorKind::kRelayUnreachable, 8, std::nullopt},
    {EngineErrorKind::kRelayUntrusted, 9, std::nullopt},
    {EngineErrorKind::kStorage, 12, std::nullopt},
    {EngineErrorKind::kCrypto, 13, std::nullopt},
    {EngineErrorKind::kInternal, 14, std::nullopt},
    {EngineErrorKind::kWrongRecoveryPhrase, 15, ErrorField::kRecoveryPhrase},
    {EngineErrorKind::kIdentityLimit, 16, std::nullopt},
    {EngineErrorKind::kNoDeviceToReach, 17, std::nullopt},
    {EngineErrorKind::kNotPermitted, 18, std::nullopt},
    {EngineErrorKind::kNotOnLinkedDevice, 19, std::nullopt},
    {EngineErrorKind::kLinkFailed, 20, ErrorField::kCode},
    {EngineErrorKind::kLinkExpired, 21, ErrorField::kCode},
    {EngineErrorKind::kLinkBundleTooLarge, 22, std::nullopt},
    {EngineErrorKind::kStoreDamaged, 23, std::nullopt},
}};

struct RelayRow {
  RelayErrorCode code;
  std::string_view kind;
  std::optional<ErrorField> field;
};

// The refusals the page tells apart. 7-9 and 14 have no kind of their own
// and read "relay_refused". 10 has no name in the engine's table (its
// message shows the number) but a kind of its own: the relay gives it to a
// signed-in identity that is not its owner, and the page words that.
constexpr std::array<RelayRow, 14> kRelayRows = {{
    {RelayErrorCode::kInvalidRequest, "relay_invalid_request", std::nullopt},
    {RelayErrorCode::kUnauthorized, "relay_unauthorized", std::nullopt},
    {RelayErrorCode::kNotFound, "relay_not_found", std::nullopt},
    {RelayErrorCode::kConflict, "relay_conflict", std::nullopt},
    {RelayErrorCode::kSignatureInvalid, "relay_signature_invalid", std::nullopt},
    {RelayErrorCode::kChallengeExpired, "relay_challenge_expired", std::nullopt},
    {RelayErrorCode::kDeviceRevoked, "relay_device_revoked", std::nullopt},
    {records::kSeatLimitCode, "relay_seat_limit", std::nullopt},
    {RelayErrorCode::kPayloadTooLarge, "relay_payload_too_large", std::nullopt},
    {RelayErrorCode::kRateLimited, "relay_rate_limited", std::nullopt},
    {RelayErrorCode::kInternal, "relay_internal", std::nullopt},
    {RelayErrorCode::kAccountNameTaken, "relay_account_name_taken", ErrorField::kAccountName},
    {RelayErrorCode::kUsernameTaken, "relay_username_taken", ErrorField::kUsername},
    {RelayErrorCode::kAccountSuspended, "relay_account_suspended", std::nullopt},
}};

struct InputRow {
  std::string_view name;
  ErrorField field;
};

// Input names that point at a form field, compared byte for byte. Of an
// invite's faults only the one with words of its own points at the invite:
// one that cannot let this identity in again, which the user answers by
// asking for a new one; the rest read as any input that cannot be used.
constexpr std::array<InputRow, 6> kInputRows = {{
    {"account name", ErrorField::kAccountName},
    {"username", ErrorField::kUsername},
    {"password", ErrorField::kPassword},
    {"recovery phrase", ErrorField::kRecoveryPhrase},
    {"pairing code", ErrorField::kCode},
    {"used invite", ErrorField::kInvite},
}};

constexpr std::array<std::string_view, 6> kFieldNames = {"accountName", "username", "password", "recoveryPhrase",
                                                         "code", "invite"};

}  // namespace

std::string_view error_field_name(ErrorField f) { return kFieldNames[static_cast<size_t>(f) % kFieldNames.size()]; }

void write_json(json::Writer& w, ErrorField f) { w.string(error_field_name(f)); }

json::ReadResult read_json(const json::Value& v, ErrorField& out) {
  if (v.is_string()) {
    for (size_t i = 0; i < kFieldNames.size(); ++i) {
      if (v.text == kFieldNames[i]) {
        out = static_cast<ErrorField>(i);
        return {};
      }
    }
  }
  return json::type_fault(v, "enum ErrorField");
}

std::string AppError::to_string() const { return kind + " (" + std::to_string(code) + "): " + message; }

AppError app_error_from_engine(const records::EngineError& e) {
  AppError out;
  out.message = e.display();
  if (e.kind() == EngineErrorKind::kRelay) {
    const uint32_t n = static_cast<uint32_t>(e.relay_code());
    out.code = 1000 + n;
    out.kind = "relay_refused";
    for (const RelayRow& row : kRelayRows) {
      if (row.code == e.relay_code()) {
        out.kind = std::string(row.kind);
        out.field = row.field;
      }
    }
    return out;
  }
  out.kind = std::string(e.code());
  out.code = 14;  // a kind outside the table reads as internal
  for (const EngineRow& row : kEngineRows) {
    if (row.kind == e.kind()) {
      out.code = row.code;
      out.field = row.field;
    }
  }
  if (e.kind() == EngineErrorKind::kInvalidInput) {
    for (const InputRow& row : kInputRows) {
      if (row.name == e.field()) out.field = row.field;
    }
  }
  return out;
}

AppError not_configured_error() { return AppError{kNotConfiguredCode, "not_configured", "no relay is configured yet", {}}; }

AppError no_sfu_error() {
  return AppError{kNotConfiguredCode, "not_configured", "no SFU is configured, so calls are off", {}};
}

AppError config_invalid_error(std::string message) {
  return AppError{kConfigInvalidCode, "config_invalid", std::move(message), {}};
}

AppError app_error_from_io(const fs::FsError& e) { return app_error_from_io(e.to_string()); }

AppError app_error_from_io(std::string description) { return AppError{kIoCode, "io", std::move(description), {}}; }

}  // namespace orv::desktop
