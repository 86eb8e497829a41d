/*
 * Converts engine and record values for rooms and groups into page records, and writes the reply
 * text for the page. Ids and keys become hex strings on the way. Summaries and groups are written
 * from finished records by to_page_json, while message rows go from the engine's list straight
 * into a json::Writer with no record built in between.
 */
#include "desktop/dto/rooms.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "desktop/json/writer.h"

namespace orv::desktop::dto {

StampDto stamp_dto_from_stamp(const records::Stamp& stamp) {
  return StampDto{stamp.wall_ms, stamp.counter, records::hex16_string(stamp.device)};
}

RoomSummaryDto room_summary_from_messages(const Id16& room, const std::vector<SummaryMessage>& messages,
                                          const Key32& me, const std::optional<records::Stamp>& marker) {
  RoomSummaryDto dto;
  dto.room_id = records::hex16_string(room);
  uint64_t unread = 0;
  for (const SummaryMessage& m : messages) {
    // Own and deleted messages are skipped only for the count; either can still be the newest
    // message below. With a marker at wall time 20, others' messages at 10, 20 and 30 give unread
    // 1, as the one equal to the marker counts as read.
    if (m.author == me || m.deleted) continue;
    // Stamps order by wall time, then counter, then the device's bytes.
    if (marker && !(m.sent > *marker)) continue;
    // Stopping at the limit keeps the narrowing cast below from wrapping to 0.
    if (unread < kMaxUnread) ++unread;
  }
  dto.unread = static_cast<uint32_t>(unread);
  if (!messages.empty()) {
    // Nothing here sorts, so this relies on the caller's oldest-first order.
    const SummaryMessage& newest = messages.back();
    dto.last = LastMessageDto{records::hex16_string(newest.id), stamp_dto_from_stamp(newest.sent),
                              records::hex32_string(newest.author)};
  }
  return dto;
}

GroupDto group_dto_from_engine(engine::GroupListEntry group) {
  GroupDto dto;
  dto.room = records::hex16_string(group.room);
  dto.name = std::move(group.name);
  dto.members.reserve(group.members.size());
  for (const Key32& k : group.members) dto.members.push_back(records::hex32_string(k));
  dto.active = group.active;
  if (group.removed_by) dto.removed_by = records::hex32_string(*group.removed_by);
  dto.unreadable = group.unreadable;
  return dto;
}

std::string room_summary_list_reply_json(const std::vector<RoomSummaryDto>& list) { return to_page_json(list); }
std::string group_list_reply_json(const std::vector<GroupDto>& list) { return to_page_json(list); }

GroupAdditionDto group_addition_dto(const Id16& room, const std::vector<Key32>& left_out) {
  GroupAdditionDto dto;
  dto.room = records::hex16_string(room);
  dto.left_out.reserve(left_out.size());
  for (const Key32& k : left_out) dto.left_out.push_back(records::hex32_string(k));
  return dto;
}
std::string message_list_reply_json(std::vector<engine::RoomMessage> messages) {
  return room_messages_json(std::move(messages));
}

std::string message_rows_reply_json(const engine::MessageList& messages) {
  json::Writer w;
  w.begin_object();
  w.key("messages");
  write_room_message_list(w, messages);
  // These keys are written by hand and must match the names in RoomMessagesDto.
  w.key("unreadable");
  w.number(static_cast<uint32_t>(std::min<size_t>(messages.unreadable, UINT32_MAX)));
  w.end_object();
  return w.take();
}

}  // namespace orv::desktop::dto
