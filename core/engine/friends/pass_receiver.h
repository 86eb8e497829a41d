// The friends area's side of the mailbox pass: friend payloads, the mailbox
// tokens and the expiry of pending server joins. The Trusted Friend steps
// keep an empty book that never changes until that area is wired in.
#pragma once

#include <memory>

#include "core/engine/inbox/receivers.h"

namespace orv::engine {

// make_friend_receiver gives the receiver the engine installs for friend
// payloads (tags 0 to 3) and the token steps.
std::shared_ptr<FriendReceiver> make_friend_receiver();

}  // namespace orv::engine
