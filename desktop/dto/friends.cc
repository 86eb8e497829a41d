#include "desktop/dto/friends.h"

#include <utility>

namespace orv::desktop::dto {

FriendDto friend_dto_from_engine(const Key32& identity, std::string username, FriendStateDto state) {
  return FriendDto{records::hex32_string(identity), std::move(username), state};
}

std::string friend_reply_json(const FriendDto& dto) { return to_page_json(dto); }
std::string friend_list_reply_json(const std::vector<FriendDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
