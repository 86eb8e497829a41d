// The friend commands of the page: looking a user up, the friend list, and
// asking, accepting and removing.
//
// Each takes the engine handle first and keeps it to the end (none:
// not_configured before anything else), then runs the one engine step and
// turns its answer into the page record; an engine error reaches the page
// as the AppError of its kind.
//
// Thread contract: any thread; each blocks for its relay exchanges. All but
// find_user take the engine's session lock, so they run one at a time with
// the account's other work; find_user takes no lock and works while the
// vault is locked.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/friends.h"
#include "desktop/dto/profile.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop {

// find_user: "The user called `username`, with their verified profile, or
// `null`."
Result<std::optional<dto::ProfileDto>, AppError> find_user(DesktopState& state,
                                                           std::string_view username);

// list_friends: "Everyone on the friend list, requests either way
// included." Sorted by username.
Result<std::vector<dto::FriendDto>, AppError> list_friends(DesktopState& state);

// send_friend_request: "Asks the user called `username` to be a friend."
Result<dto::FriendDto, AppError> send_friend_request(DesktopState& state,
                                                     std::string_view username);

// accept_friend_request: "Accepts the request from `identity`."
Result<dto::FriendDto, AppError> accept_friend_request(DesktopState& state,
                                                       std::string_view identity);

// remove_friend: "Ends a friendship, or withdraws or declines a request."
Result<void, AppError> remove_friend(DesktopState& state, std::string_view identity);

}  // namespace orv::desktop
