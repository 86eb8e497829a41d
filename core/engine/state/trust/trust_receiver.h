// The friends and Trusted Friend side of the mailbox pass: friend payloads,
// the mailbox tokens, trust messages from either path, the pass's copy of
// the trust book and the token step.
#pragma once

#include <memory>

#include "core/engine/hub/seams/receivers.h"

namespace orv::engine {

// make_friend_receiver gives the receiver the engine installs for friend
// payloads (tags 0 to 3), request-door items and the token steps.
std::shared_ptr<FriendReceiver> make_friend_receiver();

}  // namespace orv::engine
