// The friend card refresh: each mailbox pass asks the relay again for the
// profile cards of some of the identity's friends, so that a friend's new
// username, display name or picture reaches this device without anyone
// looking the friend up.
//
// Thread contract: refresh_friend_cards runs with the engine's session lock
// held by its caller (the mailbox pass), relay requests included.
#pragma once

#include <cstddef>
#include <stop_token>
#include <vector>

#include "core/engine/hub/engine.h"
#include "core/engine/hub/events.h"

namespace orv::engine {

// kFriendCardsPerPass: the most friends' cards one pass asks for. The
// refresh goes round the friend list in identity order, taking up after
// the friend the previous one ended with, so every friend is asked within
// ceil(friends / kFriendCardsPerPass) passes.
inline constexpr size_t kFriendCardsPerPass = 16;

// refresh_friend_cards fetches the cards of up to kFriendCardsPerPass
// friends (entries in the Friends state). A card that verifies for its
// friend goes through the floor (card_at_floor) into the card cache; when
// the card to show names another username than the friend entry holds,
// the entry takes it. It answers one ProfileChanged per friend whose card
// to show differs from the one this device kept before, or whose username
// changed. A friend without a card on the relay, a card that does not
// verify or a failed read or write costs only that friend; the refresh
// ends at the first request that did not reach the relay, and on a stop.
std::vector<EngineEvent> refresh_friend_cards(Engine& engine, UnlockedSession& session,
                                              std::stop_token stop = {});

}  // namespace orv::engine
