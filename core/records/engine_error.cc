/*
 * Turns error values into text. display() finds the kind's row in kEngineErrorKinds and, where
 * that row holds only a prefix, appends the field or the relay code's text; PrintTo builds on the
 * same result.
 */
#include "core/records/engine_error.h"

#include <ostream>

namespace orv::records {

std::string_view relay_error_code_name(RelayErrorCode code) {
  // There is no default case, so a compiler can warn when a newly added enumerator has no name
  // here.
  switch (code) {
    case RelayErrorCode::kInvalidRequest:
      return "InvalidRequest";
    case RelayErrorCode::kUnauthorized:
      return "Unauthorized";
    case RelayErrorCode::kNotFound:
      return "NotFound";
    case RelayErrorCode::kConflict:
      return "Conflict";
    case RelayErrorCode::kSignatureInvalid:
      return "SignatureInvalid";
    case RelayErrorCode::kChallengeExpired:
      return "ChallengeExpired";
    case RelayErrorCode::kDeviceRevoked:
      return "DeviceRevoked";
    case RelayErrorCode::kPayloadTooLarge:
      return "PayloadTooLarge";
    case RelayErrorCode::kRateLimited:
      return "RateLimited";
    case RelayErrorCode::kInternal:
      return "Internal";
    case RelayErrorCode::kAccountNameTaken:
      return "AccountNameTaken";
    case RelayErrorCode::kUsernameTaken:
      return "UsernameTaken";
    case RelayErrorCode::kAccountSuspended:
      return "AccountSuspended";
  }
  // 7-10 and 14 (or any number cast in by a caller) have no name.
  return {};
}

std::string relay_error_code_text(RelayErrorCode code) {
  // An empty view signals a code without a name, so 10 becomes "10".
  std::string_view name = relay_error_code_name(code);
  if (!name.empty()) return std::string(name);
  return std::to_string(static_cast<uint32_t>(code));
}

const EngineErrorInfo& engine_error_info(EngineErrorKind kind) {
  // Rows are matched by kind, not indexed by number: the numbers skip 10 and 11, so kStorage (12)
  // sits at index 10 and kInternal (14) at index 12.
  for (const auto& info : kEngineErrorKinds) {
    if (info.kind == kind) return info;
  }
  // Every enumerator has a row; a value cast in from outside the enumeration
  // shows as an internal error rather than reading past the table.
  return kEngineErrorKinds[12];
}

std::string EngineError::display() const {
  const auto& info = engine_error_info(kind_);
  std::string out(info.text);
  // These two rows end in a space, ready for the appended part.
  if (kind_ == EngineErrorKind::kInvalidInput) {
    out += field_;
  } else if (kind_ == EngineErrorKind::kRelay) {
    out += relay_error_code_text(relay_code_);
  }
  return out;
}

void PrintTo(const EngineError& e, std::ostream* os) {
  *os << e.code() << " (\"" << e.display() << "\")";
}

}  // namespace orv::records
