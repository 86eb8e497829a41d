// The group engine's side of the mailbox pass: Welcomes, and the expiry of
// server joins that no Welcome answered.
#pragma once

#include <memory>

#include "core/engine/hub/seams/receivers.h"

namespace orv::engine {

std::shared_ptr<WelcomeReceiver> make_welcome_receiver();

}  // namespace orv::engine
