// Message bodies: the bytes a Message or an Edit carries.
//
// A body whose first byte is 0xAE is rich: 0xAE, then one version byte 1,
// then the compact encoding of one MessageContent and nothing after it.
// Any other body (an empty one included) is plain UTF-8 text.
//
//   MessageContent: text | attachments seq Attachment | gif opt Gif
//   Attachment:     blob BlobRef | name text | size u64 | media_type text
//   BlobRef:        id [16] | read_key [32] | file_key [32] | size u64
//                   | kind varint (0 keep, 1 delete_after_download)
//   Gif:            id text | preview text | media text | width u32 | height u32
//
// Every body this system writes is rich, even for text alone. Reading never
// fails: a body this build cannot read shows as empty content. Bodies come
// from other devices, so nothing is trusted of them beyond what the reader
// checks: counts never size an allocation, and a malformed body is empty
// content rather than a partial one.
//
// Pure functions on values; any thread may call them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/secret.h"
#include "core/engine/room_logic/message_view.h"
#include "core/records/compact.h"
#include "core/records/names.h"
#include "core/records/versioned.h"

namespace orv::engine::rooms {

// kRichBodyTag is the first byte of a rich body; no text starts with it,
// since 0xAE is never the first byte of a UTF-8 sequence.
inline constexpr uint8_t kRichBodyTag = 0xAE;

namespace body {

enum class BlobKind : uint32_t { kKeep = 0, kDeleteAfterDownload = 1 };
inline constexpr uint32_t kBlobKindCount = 2;
constexpr uint32_t compact_enum_count(BlobKind) { return kBlobKindCount; }

// BlobRef: where an attached file's encrypted blob is and the keys that
// fetch and open it. The keys are wiped when the record goes.
struct BlobRef {
  records::Id16 id{};
  SecretArray<32> read_key;
  SecretArray<32> file_key;
  uint64_t size = 0;
  BlobKind kind = BlobKind::kKeep;
  ORV_FIELDS(id, read_key, file_key, size, kind);
  ORV_CODEC(BlobRef);
};

struct Attachment {
  BlobRef blob;
  std::string name;
  uint64_t size = 0;
  std::string media_type;
  ORV_FIELDS(blob, name, size, media_type);
  ORV_CODEC(Attachment);
};

struct Gif {
  std::string id;
  std::string preview;
  std::string media;
  uint32_t width = 0;
  uint32_t height = 0;
  ORV_FIELDS(id, preview, media, width, height);
  ORV_CODEC(Gif);
};

struct MessageContent {
  std::string text;
  std::vector<Attachment> attachments;
  std::optional<Gif> gif;
  ORV_FIELDS(text, attachments, gif);
  ORV_CODEC(MessageContent);
};

}  // namespace body

// encode_message_body is the rich form of content. It cannot fail.
Bytes encode_message_body(const body::MessageContent& content);

// decode_message_body reads a body: for 0xAE, the rich content when the
// version byte is 1 and exactly one whole record follows, and empty content
// for any other 0xAE body; any other body is its text, each invalid UTF-8
// sequence replaced by U+FFFD. Never fails.
body::MessageContent decode_message_body(ByteView bytes);

// lossy_utf8 is bytes as UTF-8 text with every invalid sequence (its
// longest prefix that could still begin a valid character, or one byte)
// replaced by U+FFFD.
std::string lossy_utf8(ByteView bytes);

// message_content_view is what the page is shown of a body: the content in
// the message view's form, each attachment's fetch keys moved into one
// shared, wiped reference.
MessageContent message_content_view(body::MessageContent content);

// body_text is the text of a rich body of text alone (no attachments, no
// GIF), which is most of a room, read in place: what body_view would show
// (empty for text that is not valid UTF-8). Nothing for any other body,
// which takes the whole decoder.
std::optional<std::string_view> body_text(ByteView bytes);

// body_view fills `out` with message_content_view(decode_message_body(bytes))
// and replaces what it held. A rich body of text alone (no attachments, no
// GIF), which is most of a room, is read straight into out's text, without
// the record in between; any other body takes the whole decoder.
void body_view(ByteView bytes, MessageContent& out);

}  // namespace orv::engine::rooms
