// RelayFailure, the error of every relay client operation; the relay's
// refusal body; and the one mapping from relay failures to engine errors.
//
// Pure values and functions; any thread may use them.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <optional>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/records/compact.h"
#include "core/records/engine_error.h"
#include "core/records/record_error.h"
#include "core/records/relay_refusal.h"
#include "core/records/versioned.h"

namespace orv::relay {

using records::RelayErrorCode;

enum class RelayFailureKind : uint8_t {
  kRecord,            // a request record did not encode, or a reply record broke its rule
  kTooLarge,          // a reply body went over its cap; `what` names the cap
  kInvalidUrl,        // the relay URL was refused when the client was built
  kTransport,         // no reply: connection, TLS, time limit, stop request or read failure
  kRefused,           // a non-2xx reply with a well-formed refusal body; `code` holds it
  kUnexpectedStatus,  // any other non-2xx reply, or content where none is expected (200)
};

// RelayFailure is a small value; only the field of its kind is meaningful.
struct RelayFailure {
  RelayFailureKind kind = RelayFailureKind::kTransport;
  records::RecordError record{};                           // kRecord
  std::string_view what;                                   // kTooLarge: a fixed text
  RelayErrorCode code = RelayErrorCode::kInvalidRequest;   // kRefused
  uint16_t status = 0;                                     // kUnexpectedStatus

  static RelayFailure from_record(records::RecordError e) {
    RelayFailure f;
    f.kind = RelayFailureKind::kRecord;
    f.record = e;
    return f;
  }
  // too_large takes a fixed text with static storage ("avatar size").
  static RelayFailure too_large(std::string_view what_text) {
    RelayFailure f;
    f.kind = RelayFailureKind::kTooLarge;
    f.what = what_text;
    return f;
  }
  static RelayFailure invalid_url() {
    RelayFailure f;
    f.kind = RelayFailureKind::kInvalidUrl;
    return f;
  }
  static RelayFailure transport() { return RelayFailure{}; }
  static RelayFailure refused(RelayErrorCode c) {
    RelayFailure f;
    f.kind = RelayFailureKind::kRefused;
    f.code = c;
    return f;
  }
  static RelayFailure unexpected_status(uint16_t s) {
    RelayFailure f;
    f.kind = RelayFailureKind::kUnexpectedStatus;
    f.status = s;
    return f;
  }

  bool operator==(const RelayFailure&) const = default;
};

template <typename T>
using RelayResult = Result<T, RelayFailure>;

// to_string renders a failure for test output: "Transport", "Refused(NotFound)",
// "UnexpectedStatus(404)", "Record(Malformed)", "TooLarge(avatar size)".
std::string to_string(const RelayFailure& f);
// PrintTo shows a failure in test output as to_string does.
void PrintTo(const RelayFailure& f, std::ostream* os);

// to_engine_error is the fixed mapping every engine operation uses unless it
// handles a refusal code itself: InvalidUrl is InvalidInput "relay url";
// Transport and every UnexpectedStatus are RelayUnreachable; Refused is Relay
// with the code; BadSignature and WrongSigner are RelayUntrusted; the other
// record errors and TooLarge are Relay Internal.
records::EngineError to_engine_error(const RelayFailure& f);

inline constexpr std::string_view kRelayUrlField = "relay url";

// RelayErrorBody is the refusal body's one definition, in core/records.
using records::RelayErrorBody;

// parse_refusal reads a whole non-2xx body as a refusal: not empty, first byte
// 1, a body that decodes and uses every byte. Anything else is no refusal.
std::optional<RelayErrorCode> parse_refusal(ByteView body);

// encode_refusal is the whole versioned refusal body the relay sends.
Bytes encode_refusal(RelayErrorCode code, std::string_view message);

}  // namespace orv::relay
