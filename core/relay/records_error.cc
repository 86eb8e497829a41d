#include "core/relay/records_error.h"

#include "core/records/versioned.h"

namespace orv::relay {

using records::CompactError;
using records::CompactReader;
using records::CompactResult;
using records::CompactWriter;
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
  return "?";
}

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

void RelayErrorBody::encode(CompactWriter& w) const {
  w.u32(static_cast<uint32_t>(code));
  w.text(message);
}

CompactResult<RelayErrorBody> RelayErrorBody::decode(CompactReader& r) {
  return decode_relay_error_body(r);
}

CompactResult<RelayErrorBody> decode_relay_error_body(CompactReader& r) {
  RelayErrorBody v;
  uint32_t n = ORV_TRY(r.u32());
  auto code = records::relay_error_code_from_number(n);
  if (!code) return Err(CompactError::kInvalidValue);
  v.code = *code;
  v.message = ORV_TRY(r.text());
  return v;
}

std::optional<RelayErrorCode> parse_refusal(ByteView body) {
  auto v = records::decode_versioned<RelayErrorBody>(body);
  if (!v) return std::nullopt;
  return v->code;
}

Bytes encode_refusal(RelayErrorCode code, std::string_view message) {
  return records::encode_versioned(RelayErrorBody{code, std::string(message)});
}

}  // namespace orv::relay
