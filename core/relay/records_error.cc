/*
 * Renders a RelayFailure as text, maps it to an EngineError, and reads and writes the relay's
 * refusal body. Both switches pick by kind and read only the field which that kind fills, since
 * the factories leave the others at their defaults. Refusal bodies go through the versioned codec
 * in both directions, but reading one back yields just its code.
 */
#include "core/relay/records_error.h"

#include <ostream>

#include "core/records/versioned.h"

namespace orv::relay {

using records::EngineError;
using records::RecordErrorKind;

std::string to_string(const RelayFailure& f) {
  switch (f.kind) {
    case RelayFailureKind::kRecord:
      return "Record(" + records::to_string(f.record) + ")";
    case RelayFailureKind::kTooLarge:
      return "TooLarge(" + std::string(f.what) + ")";
    case RelayFailureKind::kInvalidUrl:
      return "InvalidUrl";
    case RelayFailureKind::kTransport:
      return "Transport";
    case RelayFailureKind::kRefused:
      return "Refused(" + records::relay_error_code_text(f.code) + ")";
    case RelayFailureKind::kUnexpectedStatus:
      return "UnexpectedStatus(" + std::to_string(f.status) + ")";
  }
  // The switch has no default label, so a compiler can warn about an enumerator left out; only a
  // value outside the enum gets here.
  return "?";
}

void PrintTo(const RelayFailure& f, std::ostream* os) { *os << to_string(f); }

EngineError to_engine_error(const RelayFailure& f) {
  switch (f.kind) {
    case RelayFailureKind::kInvalidUrl:
      return EngineError::invalid_input(kRelayUrlField);
    case RelayFailureKind::kTransport:
    case RelayFailureKind::kUnexpectedStatus:
      return EngineError::relay_unreachable();
    case RelayFailureKind::kRefused:
      return EngineError::relay(f.code);
    case RelayFailureKind::kRecord:
      // A record that fails on its signature or signer puts the relay's identity in doubt; a
      // Malformed one, say, falls through to Relay Internal below.
      if (f.record.kind == RecordErrorKind::kBadSignature ||
          f.record.kind == RecordErrorKind::kWrongSigner) {
        return EngineError::relay_untrusted();
      }
      return EngineError::relay(RelayErrorCode::kInternal);
    case RelayFailureKind::kTooLarge:
      return EngineError::relay(RelayErrorCode::kInternal);
  }
  return EngineError::internal();
}

std::optional<RelayErrorCode> parse_refusal(ByteView body) {
  auto v = records::decode_relay_error_body(body);
  // Every decode error ends as nullopt, so the caller cannot tell an empty body from a damaged
  // one.
  if (!v) return std::nullopt;
  return v->code;
}

Bytes encode_refusal(RelayErrorCode code, std::string_view message) {
  return records::encode_versioned(RelayErrorBody{code, std::string(message)});
}

}  // namespace orv::relay
