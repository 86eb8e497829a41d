// Request handlers of the test relay. A handler sees the request as a Call
// (no HTTP library types) and gives a Reply or a Refusal; the server turns a
// refusal into its versioned body and HTTP status.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "test-relay/internal/state.h"
#include "test-relay/routes.h"

namespace orv::test_relay {

struct Call {
  RouteId route;
  std::vector<std::string> args;               // the "{}" segments, in order
  std::multimap<std::string, std::string> params;  // the decoded query
  std::optional<std::string> authorization;
  Bytes body;
};

struct Reply {
  uint16_t status = 200;
  Bytes body;
  std::string content_type = "application/octet-stream";
};

struct Refusal {
  RelayErrorCode code = RelayErrorCode::kInternal;
  std::string message;
  // status: the HTTP status to send, or 0 for the code's usual one.
  uint16_t status = 0;
};

using Outcome = Result<Reply, Refusal>;

// refuse builds the error value of an Outcome.
inline Unexpected<Refusal> refuse(RelayErrorCode code, std::string message) {
  return Err(Refusal{code, std::move(message)});
}

// refusal_status is the HTTP status a refusal is sent with.
uint16_t refusal_status(RelayErrorCode code);

// handle dispatches a call to its route's handler.
Outcome handle(RelayState& state, const Call& call);

}  // namespace orv::test_relay
