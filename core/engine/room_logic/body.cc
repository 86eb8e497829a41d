#include "core/engine/room_logic/body.h"

#include <memory>
#include <utility>

namespace orv::engine::rooms {

namespace body {

ORV_FIELD_CODEC(BlobRef)
ORV_FIELD_CODEC(Attachment)
ORV_FIELD_CODEC(Gif)
ORV_FIELD_CODEC(MessageContent)

}  // namespace body

Bytes encode_message_body(const body::MessageContent& content) {
  // The body carries the attachments' keys; measure first so the buffer is
  // written once and no grown-out copy of them is left in freed memory.
  records::CompactWriter m = records::CompactWriter::measuring();
  content.encode(m);
  Bytes buf;
  buf.reserve(2 + m.size());
  buf.push_back(kRichBodyTag);
  buf.push_back(records::kRecordVersion);
  records::CompactWriter w(std::move(buf));
  content.encode(w);
  return std::move(w).take();
}

body::MessageContent decode_message_body(ByteView bytes) {
  if (!bytes.empty() && bytes[0] == kRichBodyTag) {
    if (bytes.size() < 2 || bytes[1] != records::kRecordVersion) return {};
    records::CompactReader r(bytes.subspan(2));
    auto content = body::MessageContent::decode(r);
    if (!content || !r.at_end()) return {};
    return std::move(content).value();
  }
  body::MessageContent plain;
  plain.text = lossy_utf8(bytes);
  return plain;
}

namespace {

// sequence_length is how many bytes the well-formed sequence starting at
// bytes[i] takes, or 0 when none does; `valid_prefix` is then the length of
// the longest prefix that could still have begun one (at least 1), which
// one U+FFFD replaces.
size_t sequence_length(ByteView bytes, size_t i, size_t& valid_prefix) {
  const uint8_t b = bytes[i];
  valid_prefix = 1;
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;  // no overlong forms
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;  // no overlong forms
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const uint8_t c = bytes[i + k];
    const uint8_t min = k == 1 ? lo : 0x80;
    const uint8_t max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) return 0;
    valid_prefix = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string lossy_utf8(ByteView bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t prefix = 1;
    const size_t n = sequence_length(bytes, i, prefix);
    if (n == 0) {
      out.append(kReplacement, 3);
      i += prefix;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
      i += n;
    }
  }
  return out;
}

MessageContent message_content_view(body::MessageContent content) {
  MessageContent view;
  view.text = std::move(content.text);
  view.attachments.reserve(content.attachments.size());
  for (body::Attachment& a : content.attachments) {
    auto fetch = std::make_shared<AttachmentFetch>();
    fetch->id = a.blob.id;
    fetch->read_key = std::move(a.blob.read_key);
    fetch->file_key = std::move(a.blob.file_key);
    fetch->blob_size = a.blob.size;
    fetch->delete_after_download = a.blob.kind == body::BlobKind::kDeleteAfterDownload;
    view.attachments.push_back(MessageAttachment{std::move(a.name), std::move(a.media_type), a.size, std::move(fetch)});
  }
  if (content.gif) {
    body::Gif& g = *content.gif;
    view.gif = GifRef{std::move(g.id), std::move(g.preview), std::move(g.media), g.width, g.height};
  }
  return view;
}

std::optional<std::string_view> body_text(ByteView bytes) {
  if (bytes.size() >= 2 && bytes[0] == kRichBodyTag && bytes[1] == records::kRecordVersion) {
    records::CompactReader r(bytes.subspan(2));
    auto text = r.bytes_view();
    // The two bytes left are a count of no attachments and an absent GIF,
    // each in its one-byte form; a body that spells them otherwise, or says
    // more, is left to the decoder, which decides it the same way.
    if (text.has_value() && r.remaining() == 2 && bytes[bytes.size() - 2] == 0 && bytes[bytes.size() - 1] == 0) {
      // Unreadable text makes the whole body empty content.
      if (!records::is_valid_utf8(*text)) return std::string_view();
      return std::string_view(reinterpret_cast<const char*>(text->data()), text->size());
    }
  }
  return std::nullopt;
}

void body_view(ByteView bytes, MessageContent& out) {
  if (const std::optional<std::string_view> text = body_text(bytes)) {
    out.attachments.clear();
    out.gif.reset();
    out.text.assign(*text);
    return;
  }
  out = message_content_view(decode_message_body(bytes));
}

}  // namespace orv::engine::rooms
