// Page records of the friend list: one entry (a friend, or a request either
// way) and how far the friendship has got.
//
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/records/devices.h"
#include "desktop/dto/declare.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kFriendsModule = "orvane_desktop_lib::dto::friends";

enum class FriendStateDto : uint8_t { kOutgoingPending = 0, kIncomingPending = 1, kFriends = 2 };

template <>
struct EnumDecl<FriendStateDto> {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "FriendStateDto";
  static constexpr std::string_view kModule = kFriendsModule;
  static constexpr std::string_view kDoc = " How far a friendship has got.";
  static constexpr VariantDecl variants[] = {
      {"OutgoingPending", " This identity asked; no answer yet."},
      {"IncomingPending", " They asked; waiting for this identity to accept."},
      {"Friends", ""},
  };
};

struct FriendDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "FriendDto";
  static constexpr std::string_view kModule = kFriendsModule;
  static constexpr std::string_view kDoc = " One entry of the friend list: a friend, or a request either way.";
  std::string identity;
  std::string username;
  FriendStateDto state = FriendStateDto::kOutgoingPending;
  static constexpr auto dto_members() {
    return std::make_tuple(member("identity", &FriendDto::identity), member("username", &FriendDto::username),
                           member("state", &FriendDto::state));
  }
};


// friend_state_dto_from_engine: 0 an outgoing request, 1 an incoming one,
// any other value friends.
FriendStateDto friend_state_dto_from_engine(records::FriendshipState state);
// friend_dto_from_engine takes the friend's identity key and its list
// entry: the key as hex, the username moved, the state mapped.
FriendDto friend_dto_from_engine(const Key32& identity, records::FriendEntry entry);
std::string friend_reply_json(const FriendDto& dto);
std::string friend_list_reply_json(const std::vector<FriendDto>& list);

}  // namespace orv::desktop::dto
