// Page records of rooms and groups: a group direct message, a room's read
// marker, and a room summarised for the sidebar with its newest message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/room_logic/message_view.h"
#include "core/records/stamp.h"
#include "desktop/dto/declare.h"
#include "desktop/dto/event.h"

namespace orv::desktop::dto {

inline constexpr std::string_view kRoomsModule = "orvane_desktop_lib::dto::rooms";

struct GroupDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "GroupDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc = " A group direct message this device is in or has left.";
  std::string room;
  std::string name;
  std::vector<std::string> members;
  bool active = false;
  std::optional<std::string> removed_by;
  bool unreadable = false;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("room", &GroupDto::room), member("name", &GroupDto::name),
        member("members", &GroupDto::members, " Everyone in the group, this identity included; empty once left."),
        member("active", &GroupDto::active, " Whether this device is still in the group."),
        member("removed_by", &GroupDto::removed_by,
               " Who took this identity out of the group, for a group it did not\n"
               " leave by its own choice."),
        member("unreadable", &GroupDto::unreadable,
               " Whether this device's copy of the group is damaged: not active and\n"
               " without members until a member removes this identity and adds it\n"
               " again."));
  }
};

struct GroupAdditionDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "GroupAdditionDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc =
      " A group, or a server, that friends were just added to (a server's room\n"
      " is the server's id), and those of them who could not be added yet\n"
      " because none of their devices can be reached.";
  std::string room;
  std::vector<std::string> left_out;
  static constexpr auto dto_members() {
    return std::make_tuple(member("room", &GroupAdditionDto::room),
                           member("left_out", &GroupAdditionDto::left_out,
                                  " Identities left out, in ascending order; empty when everyone was added."));
  }
};

struct ReadMarkerDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "ReadMarkerDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc =
      " How far the user has read in a room: the stamp of the last message\n"
      " read, as `room_summaries` reported it in `last.sent`.";
  std::string room_id;
  StampDto sent;
  static constexpr auto dto_members() {
    return std::make_tuple(member("room_id", &ReadMarkerDto::room_id), member("sent", &ReadMarkerDto::sent));
  }
};

struct LastMessageDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "LastMessageDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc =
      " The newest message in a room: enough to order rooms and to set a read\n"
      " marker, nothing of what it says.";
  std::string id;
  StampDto sent;
  std::string author;
  static constexpr auto dto_members() {
    return std::make_tuple(member("id", &LastMessageDto::id), member("sent", &LastMessageDto::sent),
                           member("author", &LastMessageDto::author));
  }
};

struct RoomSummaryDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RoomSummaryDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc = " A room the user is in, summarised for the sidebar.";
  std::string room_id;
  uint32_t unread = 0;
  std::optional<LastMessageDto> last;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("room_id", &RoomSummaryDto::room_id),
        member("unread", &RoomSummaryDto::unread,
               " Messages from others sent after the room's read marker (all of\n"
               " them with no marker), not counting deleted ones."),
        member("last", &RoomSummaryDto::last, " The newest message, deleted or not; `null` in an empty room."));
  }
};

struct RoomMessagesDto {
  static constexpr td::source_location kDeclared = td::source_location::current();
  static constexpr std::string_view kName = "RoomMessagesDto";
  static constexpr std::string_view kModule = kRoomsModule;
  static constexpr std::string_view kDoc = " A room's messages as this device holds them.";
  std::vector<MessageDto> messages;
  uint32_t unreadable = 0;
  static constexpr auto dto_members() {
    return std::make_tuple(
        member("messages", &RoomMessagesDto::messages, " Every message that reads, oldest first."),
        member("unreadable", &RoomMessagesDto::unreadable,
               " Stored entries of the room that did not read on this device and are\n"
               " left out of `messages`; 0 when all of them read."));
  }
};

// SummaryMessage is what a summary reads of one message of a room.
struct SummaryMessage {
  Id16 id{};
  Key32 author{};
  records::Stamp sent;
  bool deleted = false;
};

// kMaxUnread: the count saturates at the field's largest value.
inline constexpr uint64_t kMaxUnread = 4294967295u;

// room_summary_from_messages summarises a room from its messages ordered
// by stamp, oldest first: unread counts others' messages that are not
// deleted and whose stamp comes strictly after the marker (all of them
// without one); `last` is the final message, deleted or not.
RoomSummaryDto room_summary_from_messages(const Id16& room, const std::vector<SummaryMessage>& messages,
                                          const Key32& me, const std::optional<records::Stamp>& marker);

// stamp_dto_from_stamp writes the device id as hex.
StampDto stamp_dto_from_stamp(const records::Stamp& stamp);

// group_dto_from_engine writes the ids as hex, keeping the members' order,
// and moves the name.
GroupDto group_dto_from_engine(engine::GroupListEntry group);

std::string room_summary_list_reply_json(const std::vector<RoomSummaryDto>& list);
std::string group_list_reply_json(const std::vector<GroupDto>& list);
// group_addition_dto writes the room and the identities left out as hex.
GroupAdditionDto group_addition_dto(const Id16& room, const std::vector<Key32>& left_out);
// message_list_reply_json converts and writes a room's messages, oldest
// first as given, in one pass.
std::string message_list_reply_json(std::vector<engine::RoomMessage> messages);
// message_rows_reply_json is the reply of room_messages: a RoomMessagesDto
// written from a room's flat list (the form the room read hands over), one
// row at a time, with the count of rows the read left out (saturating at
// the field's largest value).
std::string message_rows_reply_json(const engine::MessageList& messages);

}  // namespace orv::desktop::dto
