// Test helpers for the rooms area: operations built in one line each, and
// message views rendered as readable text so a difference shows as a diff.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/room_logic/message_view.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/records/names.h"
#include "core/records/room_op.h"

namespace orv::engine::rooms::testing {

// Fills every byte with `b`, so ids sort as their numbers do and the two bytes short_hex prints
// are enough: id16(0x70) shows as 7070.
inline records::Id16 id16(uint8_t b) {
  records::Id16 id;
  id.fill(b);
  return id;
}
inline records::Key32 key32(uint8_t b) {
  records::Key32 k;
  k.fill(b);
  return k;
}

// With equal wall time and counter the device decides, so stamp(5, 0, 1) comes before stamp(5, 0,
// 2).
inline records::Stamp stamp(uint64_t wall, uint32_t counter, uint8_t device) {
  return records::Stamp{wall, counter, id16(device)};
}

// The one room that every operation built by op() belongs to.
inline const records::Id16 kRoom = id16(0x70);

inline records::RoomOp op(records::Stamp s, uint8_t author, records::RoomOpKind kind) {
  return records::RoomOp{s, kRoom, key32(author), std::move(kind)};
}

// Goes through the body encoder, so an operation carries an encoded body rather than the raw text.
// Only the text is set; attachments and GIF keep their defaults.
inline Bytes text_body(std::string_view text) {
  body::MessageContent c;
  c.text = std::string(text);
  return encode_message_body(c);
}

// The new message's id is not handed back. A test that wants to edit, pin or react to it gets the
// target from message_id of the same stamp.
inline records::RoomOp message(records::Stamp s, uint8_t author, std::string_view text,
                               std::optional<records::Id16> reply_to = std::nullopt) {
  return op(s, author, records::room_op::Message{text_body(text), reply_to, {}});
}
// `author` need not be the one who wrote the target, so a test can also build an edit that
// edit_wins turns down.
inline records::RoomOp edit(records::Stamp s, uint8_t author, const records::Id16& target, std::string_view text) {
  return op(s, author, records::room_op::Edit{target, text_body(text), {}});
}
// The stamp may be older than the target's or its edits'; delete_wins looks at the author alone.
inline records::RoomOp del(records::Stamp s, uint8_t author, const records::Id16& target) {
  return op(s, author, records::room_op::Delete{target});
}
inline records::RoomOp react(records::Stamp s, uint8_t author, const records::Id16& target, std::string emoji,
                             std::optional<records::CustomEmojiRef> custom = std::nullopt) {
  return op(s, author, records::room_op::React{target, std::move(emoji), custom});
}
// Takes no custom emoji, because a reaction's register is keyed by text and reactor only: this
// clears the author's reaction whichever custom emoji it carried.
inline records::RoomOp unreact(records::Stamp s, uint8_t author, const records::Id16& target, std::string emoji) {
  return op(s, author, records::room_op::Unreact{target, std::move(emoji)});
}
inline records::RoomOp pin(records::Stamp s, uint8_t author, const records::Id16& target) {
  return op(s, author, records::room_op::Pin{target});
}
// Shares one register with pin(), so of the two the greater stamp holds, whoever the authors are.
inline records::RoomOp unpin(records::Stamp s, uint8_t author, const records::Id16& target) {
  return op(s, author, records::room_op::Unpin{target});
}

// short_hex is the first two bytes in hex: enough to tell the test's ids
// and keys apart.
template <typename B>
std::string short_hex(const B& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 2; ++i) {
    // High half of the byte first, then the low: 0x7a gives "7a".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// describe renders a view on one line: id, author, stamp, text (or
// "deleted"), flags, emoji uses, reactions with their reactors and custom
// emoji.
inline std::string describe(const RoomMessage& m) {
  auto hex8 = [](const auto& bytes) { return short_hex(bytes); };
  // A message by author 2 under stamp(5, 0, 1) reads, after its id, " by 0202 @5.0.0101".
  std::string s = hex8(m.id) + " by " + hex8(m.author) + " @" + std::to_string(m.stamp.wall_ms) + "." +
                  std::to_string(m.stamp.counter) + "." + hex8(m.stamp.device);
  // Content with empty text prints as a pair of quotes, which keeps it distinct from a deleted
  // message.
  s += m.content ? " \"" + m.content->text + "\"" : std::string(" deleted");
  if (m.reply_to) s += " reply:" + hex8(*m.reply_to);
  if (m.edited) s += " edited";
  if (m.pinned) s += " pinned";
  for (const auto& e : m.emoji) s += " :" + e.shortcode + ":";
  // The map and its sets iterate in ascending order, so equal reactions always print alike, for
  // example " [ok 0101 0202 custom:0909]".
  for (const auto& [text, by] : m.reactions) {
    s += " [" + text;
    for (const auto& k : by) s += " " + hex8(k);
    // Only the custom emoji's id is printed; two that differ just in server or flags read the
    // same.
    if (auto c = m.reaction_emoji.find(text); c != m.reaction_emoji.end()) s += " custom:" + hex8(c->second.id);
    s += "]";
  }
  return s;
}

// Ends every message with a newline, so an empty list gives an empty string.
inline std::string describe(const std::vector<RoomMessage>& list) {
  std::string s;
  for (const auto& m : list) s += describe(m) + "\n";
  return s;
}

// Keeps a message that is absent ("none") apart from one that is there but deleted.
inline std::string describe(const std::optional<RoomMessage>& m) { return m ? describe(*m) : "none"; }

}  // namespace orv::engine::rooms::testing
