#include "desktop/dto/event.h"

#include <utility>

namespace orv::desktop::dto {

CustomEmojiDto custom_emoji_dto_from_ref(const engine::CustomEmojiRef& ref) {
  return CustomEmojiDto{records::hex16_string(ref.server), records::hex16_string(ref.id), ref.animated,
                        ref.sticker};
}

MessageDto message_dto_from_engine(engine::RoomMessage message) {
  MessageDto dto;
  auto reactions = std::move(message.reactions);
  auto reaction_emoji = std::move(message.reaction_emoji);

  // Both maps are ordered by the emoji text's bytes, the reactors by their
  // keys' bytes; hex keeps the order of the bytes it spells.
  dto.reactions.reserve(reactions.size());
  while (!reactions.empty()) {
    // Extracting the node frees its key to be moved into the record.
    auto node = reactions.extract(reactions.begin());
    ReactionDto r;
    r.by.reserve(node.mapped().size());
    for (const Key32& who : node.mapped()) r.by.push_back(records::hex32_string(who));
    if (auto it = reaction_emoji.find(node.key()); it != reaction_emoji.end()) {
      r.custom = custom_emoji_dto_from_ref(it->second);
    }
    r.emoji = std::move(node.key());
    dto.reactions.push_back(std::move(r));
  }

  if (message.content) {
    dto.content = content_dto_from_engine(std::move(*message.content));
    dto.text = dto.content->text;
  }
  dto.id = records::hex16_string(message.id);
  dto.author = records::hex32_string(message.author);
  dto.sent = StampDto{message.stamp.wall_ms, message.stamp.counter, records::hex16_string(message.stamp.device)};
  if (message.reply_to) dto.reply_to = records::hex16_string(*message.reply_to);
  dto.edited = message.edited;
  dto.pinned = message.pinned;
  dto.emoji.reserve(message.emoji.size());
  for (engine::EmojiUse& use : message.emoji) {
    dto.emoji.push_back(EmojiUseDto{std::move(use.shortcode), custom_emoji_dto_from_ref(use.emoji)});
  }
  return dto;
}

void write_message_dto(json::Writer& w, const MessageDto& dto) { write_value(w, dto); }
void write_stamp_dto(json::Writer& w, const StampDto& dto) { write_value(w, dto); }
void write_emoji_use_dto(json::Writer& w, const EmojiUseDto& dto) { write_value(w, dto); }
void write_custom_emoji_dto(json::Writer& w, const CustomEmojiDto& dto) { write_value(w, dto); }
void write_reaction_dto(json::Writer& w, const ReactionDto& dto) { write_value(w, dto); }

void write_room_messages(json::Writer& w, const std::vector<MessageDto>& messages) { write_value(w, messages); }

std::string room_messages_json(std::vector<engine::RoomMessage> messages) {
  json::Writer w;
  w.begin_array();
  for (engine::RoomMessage& m : messages) write_message_dto(w, message_dto_from_engine(std::move(m)));
  w.end_array();
  messages.clear();
  return w.take();
}

}  // namespace orv::desktop::dto
