/*
 * Turns message command input into checked ids and edits. An edit is posted as a complete body and
 * emoji use list, not as a difference, so the shown message is first converted back to record
 * form, then changed, encoded and handed to post_op. Nothing is written until that last call, so a
 * failed pick or room read leaves the room as it was.
 */
#include "core/engine/conversations/posting/message_ops.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/engine/room_logic/body.h"
#include "core/engine/conversations/posting/post.h"

namespace orv::engine {

namespace {

// body_content turns the content a room shows back into the record a body
// carries, the attachments' keys copied out of their shared references.
rooms::body::MessageContent body_content(const MessageContent& shown) {
  rooms::body::MessageContent out;
  out.text = shown.text;
  out.attachments.reserve(shown.attachments.size());
  for (const MessageAttachment& a : shown.attachments) {
    rooms::body::Attachment b;
    // Without a fetch reference the blob keeps its default fields, yet the attachment is still
    // carried with its name, size and media type, so the count and order match what the room
    // shows.
    if (a.fetch) {
      b.blob.id = a.fetch->id;
      b.blob.read_key = a.fetch->read_key.clone();
      b.blob.file_key = a.fetch->file_key.clone();
      b.blob.size = a.fetch->blob_size;
      b.blob.kind = a.fetch->delete_after_download ? rooms::body::BlobKind::kDeleteAfterDownload
                                                   : rooms::body::BlobKind::kKeep;
    }
    b.name = a.name;
    b.size = a.size;
    b.media_type = a.media_type;
    out.attachments.push_back(std::move(b));
  }
  if (shown.gif) {
    out.gif = rooms::body::Gif{shown.gif->id, shown.gif->preview, shown.gif->media, shown.gif->width,
                               shown.gif->height};
  }
  return out;
}

records::EmojiUse record_use(const EmojiUse& u) {
  return records::EmojiUse{u.shortcode,
                           records::CustomEmojiRef{u.emoji.server, u.emoji.id, u.emoji.animated, u.emoji.sticker}};
}

}  // namespace

EngineResult<std::pair<records::Id16, records::Id16>> parse_room_message_args(std::string_view room,
                                                                              std::string_view message) {
  auto r = records::parse_hex16(room);
  if (!r) return Err(EngineError::invalid_input("room"));
  auto m = records::parse_hex16(message);
  if (!m) return Err(EngineError::invalid_input("message"));
  return std::make_pair(*r, *m);
}

EngineResult<void> edit_own_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                    std::string text, std::span<const EmojiPick> picks) {
  std::vector<records::EmojiUse> picked = ORV_TRY(resolve_emoji_pick(engine, picks, engine.server_rooms()));
  std::vector<RoomMessage> shown = ORV_TRY(load_room_messages(engine, room));
  auto it = std::find_if(shown.begin(), shown.end(), [&](const RoomMessage& m) { return m.id == message; });

  rooms::body::MessageContent content;
  std::vector<records::EmojiUse> uses;
  if (it != shown.end()) {
    if (it->content) content = body_content(*it->content);
    for (const EmojiUse& u : it->emoji) {
      // Only the shortcode is compared, so a pick replaces an old use even when it names another
      // server's emoji. With shown uses wave and party and a pick for party, wave is kept here and
      // the picked party follows it.
      const bool replaced = std::any_of(picked.begin(), picked.end(),
                                        [&](const records::EmojiUse& p) { return p.shortcode == u.shortcode; });
      if (!replaced) uses.push_back(record_use(u));
    }
  }
  // The picks are moved out only after the loop above, which still reads their shortcodes.
  for (records::EmojiUse& p : picked) uses.push_back(std::move(p));
  // Set after body_content has run, since its result carries the old text and would overwrite the
  // new one.
  content.text = std::move(text);
  Bytes body = rooms::encode_message_body(content);
  auto posted = post_op(engine, room, records::room_op::Edit{message, std::move(body), std::move(uses)});
  if (!posted) return Err(posted.error());
  return Ok();
}

}  // namespace orv::engine
