/*
 * Builds the page's friend records from engine data and serialises them, singly or as a list,
 * through the shared to_page_json.
 */
#include "desktop/dto/friends.h"

#include <utility>

namespace orv::desktop::dto {

FriendStateDto friend_state_dto_from_engine(records::FriendshipState state) {
  switch (static_cast<uint32_t>(state)) {
    case 0:
      return FriendStateDto::kOutgoingPending;
    case 1:
      return FriendStateDto::kIncomingPending;
    default:
      return FriendStateDto::kFriends;
  }
}

FriendDto friend_dto_from_engine(const Key32& identity, records::FriendEntry entry) {
  // Only the username is moved out of the by-value entry, so reading entry.state afterwards is
  // still valid.
  return FriendDto{records::hex32_string(identity), std::move(entry.username),
                   friend_state_dto_from_engine(entry.state)};
}

std::string friend_reply_json(const FriendDto& dto) { return to_page_json(dto); }
std::string friend_list_reply_json(const std::vector<FriendDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
