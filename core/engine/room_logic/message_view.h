// The engine's view of one room message: what every operation known so far
// makes of it, as the page records read it. Plain values that own their
// members; copying a view copies its texts and lists but shares the
// attachments' fetch references.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/boxed.h"
#include "core/base/secret.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

using records::Id16;
using records::Key32;

using ::orv::Boxed;

// CustomEmojiRef names one custom emoji of a server: the server's id and
// the emoji's id in that server's registry.
struct CustomEmojiRef {
  Id16 server{};
  Id16 id{};
  bool animated = false;
  bool sticker = false;
  bool operator==(const CustomEmojiRef&) const = default;
};

// AttachmentFetch is what fetching an attachment needs: the blob's id on
// the relay, the key that authorises reading (and deleting) it, the key that
// opens its chunks, its plaintext length and whether the downloader deletes
// it afterwards. It never leaves the engine: no page record, description or
// log line carries it.
struct AttachmentFetch {
  // blob: a content hash of the encrypted blob, where one is known; message
  // bodies name blobs by id and leave it zero.
  Key32 blob{};
  SecretArray<32> file_key;
  Id16 id{};
  SecretArray<32> read_key;
  uint64_t blob_size = 0;
  bool delete_after_download = false;
};

// MessageAttachment is one attached file as the sender described it: the
// name and media type are the sender's texts, unchecked.
struct MessageAttachment {
  std::string name;
  std::string media_type;
  uint64_t size = 0;
  // Shared rather than copied, so that copies of a view (one per event
  // subscriber) hold one wiped key between them. Null when not known.
  std::shared_ptr<const AttachmentFetch> fetch;
};

// GifRef is a GIF from the relay's search as a message carries it.
struct GifRef {
  std::string id;
  std::string preview;
  std::string media;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const GifRef&) const = default;
};

// MessageContent is what a message says. A body this build cannot read
// gives empty content: empty text, no attachments, no GIF.
struct MessageContent {
  std::string text;
  // In the order the sender attached them.
  std::vector<MessageAttachment> attachments;
  // Out of line: few messages carry a GIF, and a room's list holds a view
  // of every message.
  Boxed<GifRef> gif;
};

// MessageStamp orders messages: wall time, then counter, then device.
struct MessageStamp {
  uint64_t wall_ms = 0;
  uint32_t counter = 0;
  Id16 device{};
  bool operator==(const MessageStamp&) const = default;
};

// EmojiUse is a custom emoji the text refers to under its shortcode.
struct EmojiUse {
  std::string shortcode;
  CustomEmojiRef emoji;
  bool operator==(const EmojiUse&) const = default;
};

// RoomMessage is one message after all its operations are folded in.
struct RoomMessage {
  Id16 id{};
  Key32 author{};
  MessageStamp stamp;
  // Absent once the author deleted the message.
  std::optional<MessageContent> content;
  std::optional<Id16> reply_to;
  bool edited = false;
  bool pinned = false;
  // In the order the text uses them.
  std::vector<EmojiUse> emoji;
  // Reactions by emoji text, both the texts and the reactors' identity keys
  // in ascending byte order.
  std::map<std::string, std::set<Key32>> reactions;
  // The custom emoji behind a reaction, under the reaction's exact text.
  std::map<std::string, CustomEmojiRef> reaction_emoji;
};

// MessageList is a room's shown messages, oldest first, held flat: one row
// per message, and the texts of all of them, their reactions and their
// emoji uses each in one buffer the rows point into. A list of a large room
// costs a few allocations rather than several per message, and a room read
// writes a little over a hundred bytes per message rather than a whole
// view; view() turns one row into the RoomMessage it stands for. A body
// with attachments or a GIF is kept decoded whole (`rich`), as the view
// holds it. Plain values; clear() keeps every buffer's memory.
struct MessageList {
  static constexpr uint32_t kNone = UINT32_MAX;

  // Reaction is one reactor's present reaction: its text in `texts`, and
  // the custom emoji that reactor's reaction carried (in `customs`), if any.
  struct Reaction {
    uint64_t text_at = 0;
    uint32_t text_size = 0;
    uint32_t custom = kNone;
    Key32 reactor{};
  };

  // Row is one message. Its reactions are `reaction_count` entries from
  // `reactions_at`, ordered by text and then reactor, both by bytes; its
  // emoji uses `emoji_count` entries from `emoji_at`, in the text's order.
  // Content: none when `deleted`; else the rich content at `rich`, or, when
  // `rich` is kNone, the text alone at `text_at`.
  struct Row {
    Id16 id{};
    Key32 author{};
    MessageStamp stamp;
    Id16 reply_to{};
    uint64_t text_at = 0;
    uint32_t text_size = 0;
    uint32_t rich = kNone;
    uint32_t reactions_at = 0;
    uint32_t reaction_count = 0;
    uint32_t emoji_at = 0;
    uint32_t emoji_count = 0;
    bool has_reply = false;
    bool deleted = false;
    bool edited = false;
    bool pinned = false;
  };

  // rows: the messages, in the list's order when `order` is empty; else
  // order[i] is the row of the list's i-th message.
  std::vector<Row> rows;
  std::vector<uint32_t> order;
  std::string texts;
  std::vector<Reaction> reactions;
  std::vector<CustomEmojiRef> customs;
  std::vector<EmojiUse> emoji;
  std::vector<MessageContent> rich;

  // Delivery is where a message this device sent stands while the relay
  // has not confirmed it: still being sent, or refused for good (`failed`)
  // with the refusal, when this build can read it back.
  // maybe_delivered: an earlier try may have reached the relay, so
  // others may have it although it shows failed. delete_refused: its
  // deletion for everyone was refused for good; it can only be removed
  // from this device.
  struct Delivery {
    uint32_t index = 0;  // the list's index of the message
    bool failed = false;
    std::optional<records::EngineError> error;
    bool maybe_delivered = false;
    bool delete_refused = false;
  };
  // deliveries: ascending by index, one per such message; empty once the
  // relay has taken every message of this device's in the room.
  std::vector<Delivery> deliveries;
  // unreadable: how many of the room's stored operations did not read on
  // this device and are left out of the list (storage::Store::ops_for_room).
  // What they held is not known, so the count is of rows, not of messages.
  size_t unreadable = 0;

  size_t size() const { return rows.size(); }
  // delivery is the list's i-th message's, or null for a confirmed one.
  const Delivery* delivery(size_t i) const;
  // row is the list's i-th message.
  const Row& row(size_t i) const { return order.empty() ? rows[i] : rows[order[i]]; }
  bool empty() const { return rows.empty(); }
  void clear();

  // view fills `out` with the message of row i, replacing every member it
  // held (a view moved from is fine), and keeping its buffers where it can.
  void view(size_t i, RoomMessage& out) const;
  RoomMessage view(size_t i) const;
  // views is every row's view, in order.
  std::vector<RoomMessage> views() const;
};

}  // namespace orv::engine
