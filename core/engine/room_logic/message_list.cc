/*
 * Turns the flat buffers of a room's list back into whole messages, one at a time or all together.
 * A list index goes through row(), which applies `order` when there is one; the row's offsets and
 * counts then pick its slices out of the shared buffers. Delivery states use the same list index
 * but are looked up apart, and no view carries them.
 */
#include <algorithm>
#include <utility>

#include "core/engine/room_logic/message_view.h"

namespace orv::engine {

void MessageList::clear() {
  rows.clear();
  // An `order` left behind would send row() to rows that are gone, since it is followed whenever
  // it is not empty.
  order.clear();
  texts.clear();
  reactions.clear();
  customs.clear();
  emoji.clear();
  rich.clear();
  deliveries.clear();
  unreadable = 0;
}

const MessageList::Delivery* MessageList::delivery(size_t i) const {
  // The binary search relies on deliveries ascending by index. With entries at 2 and 5, asking for
  // 3 lands on 5, and the index check below makes that null.
  auto it = std::lower_bound(deliveries.begin(), deliveries.end(), i,
                             [](const Delivery& d, size_t index) { return d.index < index; });
  return it != deliveries.end() && it->index == i ? &*it : nullptr;
}

void MessageList::view(size_t i, RoomMessage& out) const {
  const Row& r = row(i);
  out.id = r.id;
  out.author = r.author;
  out.stamp = r.stamp;
  if (r.has_reply) {
    out.reply_to = r.reply_to;
  } else {
    out.reply_to.reset();
  }
  out.edited = r.edited;
  out.pinned = r.pinned;
  if (r.deleted) {
    out.content.reset();
  } else if (r.rich != kNone) {
    out.content = rich[r.rich];
  } else {
    // Content left in `out` by an earlier view is reused with its text buffer, so its attachments
    // and GIF must be cleared or they would show on this message.
    if (!out.content) out.content.emplace();
    out.content->text.assign(texts, r.text_at, r.text_size);
    out.content->attachments.clear();
    out.content->gif.reset();
  }
  out.emoji.assign(emoji.begin() + r.emoji_at, emoji.begin() + r.emoji_at + r.emoji_count);

  // The reactions are in text order and then reactor order, so each text's
  // reactors come together and ascending, and the first of them to carry a
  // custom emoji is the smallest such key.
  out.reactions.clear();
  out.reaction_emoji.clear();
  const Reaction* at = reactions.data() + r.reactions_at;
  const Reaction* const end = at + r.reaction_count;
  while (at != end) {
    std::string text = texts.substr(at->text_at, at->text_size);
    std::set<Key32> by;
    const CustomEmojiRef* custom = nullptr;
    const std::string_view key(texts.data() + at->text_at, at->text_size);
    for (; at != end && std::string_view(texts.data() + at->text_at, at->text_size) == key; ++at) {
      by.emplace_hint(by.end(), at->reactor);
      if (custom == nullptr && at->custom != kNone) custom = &customs[at->custom];
    }
    // This copies `text` as its key, so it has to come before the next statement moves it away.
    if (custom != nullptr) out.reaction_emoji.emplace_hint(out.reaction_emoji.end(), text, *custom);
    out.reactions.emplace_hint(out.reactions.end(), std::move(text), std::move(by));
  }
}

RoomMessage MessageList::view(size_t i) const {
  RoomMessage out;
  view(i, out);
  return out;
}

std::vector<RoomMessage> MessageList::views() const {
  std::vector<RoomMessage> out(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) view(i, out[i]);
  return out;
}

}  // namespace orv::engine
