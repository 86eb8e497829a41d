// The Trusted Friend commands of the page: ask a peer, list the requests
// waiting for an answer, accept one, end trust, and where the handshake
// with a peer stands.
//
// The four that take `peer` read it first (exactly 64 hex digits, either
// case; anything else is invalid input naming "peer", even with no engine
// or a locked vault), then take the engine handle (none: not_configured),
// then run the one engine step and turn its answer into the page record;
// an engine error reaches the page as the AppError of its kind.
//
// Thread contract: any thread; each takes the engine's session lock for its
// engine step and blocks for its relay exchanges.
#pragma once

#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/event.h"
#include "desktop/dto/trust.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// request_trusted_friend: "Asks `peer` to become a Trusted Friend."
Result<dto::TrustStateDto, AppError> request_trusted_friend(DesktopState& state, std::string_view peer);

// pending_trust_requests: "The consent warnings of the requests waiting for
// an answer." In ascending order of the peers' identity keys.
Result<std::vector<dto::ConsentWarningDto>, AppError> pending_trust_requests(DesktopState& state);

// accept_trusted_friend: "Accepts `peer`'s request; call only after showing
// the warning." The engine does not check that the warning was shown. On
// success it starts the accept loop.
Result<dto::TrustStateDto, AppError> accept_trusted_friend(DesktopState& state, std::string_view peer);

// revoke_trusted_friend: "Ends trust with `peer` at once." Succeeds once the
// book is saved, whether or not the peer hears of it.
Result<void, AppError> revoke_trusted_friend(DesktopState& state, std::string_view peer);

// trust_state: "Where the handshake with `peer` stands."
Result<dto::TrustStateDto, AppError> trust_state(DesktopState& state, std::string_view peer);

// connect_trusted_friend: "Opens a link to a mutual Trusted Friend." On
// success it starts the accept loop (after the engine's lock is let go), so
// that the peer's links to this device are taken too; a failure starts
// nothing. Blocks while the link is dialled.
Result<dto::PathKindDto, AppError> connect_trusted_friend(DesktopState& state, std::string_view peer);

}  // namespace orv::desktop
