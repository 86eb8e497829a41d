// Known-answer bytes for the rich body's records: each row builds a fixed
// value, gives the exact compact bytes it encodes to, and checks that those
// bytes decode back to the same value. Rows hold the GIF present and absent
// and attachments more than one, so that a codec rewritten field by field
// cannot move a byte unseen. The keys are secrets and cannot be copied, so
// each row builds its value afresh.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/room_logic/body.h"

namespace orv::engine::rooms::body {
namespace {

// A malformed literal is reported with its text and read as empty bytes, so the failure is
// recorded and the remaining rows still run.
Bytes body_unhex(std::string_view text) {
  auto v = hex_decode(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Bytes{});
}

// The two std::function members hide the record type, which lets rows for different records share
// one vector and one loop.
struct BodyLayout {
  std::string why;
  std::function<Bytes()> encode;
  std::function<bool(ByteView)> decodes_back;
  std::string hex;
};

// Both lambdas capture the factory rather than a value it made: std::function needs a copyable
// target, and a captured record with keys would not be one.
template <typename Make>
BodyLayout body_layout(std::string why, Make make, std::string hex) {
  using T = decltype(make());
  return BodyLayout{std::move(why), [make] { return records::encode_compact(make()); },
                    [make](ByteView b) {
                      auto d = records::decode_whole<T>(b);
                      return d.has_value() && *d == make();
                    },
                    std::move(hex)};
}

// The id is b repeated, while each key holds one nonzero first byte and 31 zeros. For b = 0x10 the
// bytes run sixteen 10s, then 11 and zeros, then 12 and zeros, so swapping the two keys would
// change the row.
BlobRef blob(uint8_t b, BlobKind kind) {
  BlobRef ref;
  ref.id.fill(b);
  const std::array<uint8_t, 32> read{static_cast<uint8_t>(b + 1)};
  const std::array<uint8_t, 32> file{static_cast<uint8_t>(b + 2)};
  ref.read_key = SecretArray<32>(std::span<const uint8_t, 32>(read));
  ref.file_key = SecretArray<32>(std::span<const uint8_t, 32>(file));
  // 300 takes two varint bytes: the low seven bits 0x2c with the continuation bit give ac, then
  // 02.
  ref.size = 300;
  ref.kind = kind;
  return ref;
}

Attachment attachment(uint8_t b, BlobKind kind) {
  Attachment a;
  a.blob = blob(b, kind);
  a.name = "a.png";
  a.size = 300;
  a.media_type = "image/png";
  return a;
}

// Width and height differ so that their order shows: 300 ends the row as ac02 and 200 as c801.
Gif gif() { return Gif{"g1", "https://p", "https://m", 300, 200}; }

TEST(BodyLayouts, EveryRecord) {
  const std::vector<BodyLayout> rows = {
      body_layout(
          "BlobRef kept", [] { return blob(0x10, BlobKind::kKeep); },
          "1010101010101010101010101010101011000000000000000000000000000000"
          "0000000000000000000000000000000012000000000000000000000000000000"
          "00000000000000000000000000000000ac0200"),
      body_layout(
          "BlobRef deleted after download",
          [] { return blob(0x20, BlobKind::kDeleteAfterDownload); },
          "2020202020202020202020202020202021000000000000000000000000000000"
          "0000000000000000000000000000000022000000000000000000000000000000"
          "00000000000000000000000000000000ac0201"),
      body_layout(
          "Attachment", [] { return attachment(0x10, BlobKind::kKeep); },
          "1010101010101010101010101010101011000000000000000000000000000000"
          "0000000000000000000000000000000012000000000000000000000000000000"
          "00000000000000000000000000000000ac020005612e706e67ac0209696d6167"
          "652f706e67"),
      body_layout(
          "Gif", [] { return gif(); }, "0267310968747470733a2f2f700968747470733a2f2f6dac02c801"),
      body_layout(
          "MessageContent with attachments and a GIF",
          [] {
            MessageContent c;
            c.text = "hi";
            c.attachments.push_back(attachment(0x10, BlobKind::kKeep));
            // This attachment differs from the first in fill byte and kind, so the row also fixes
            // their order. The list is preceded by its count 02, and the GIF by a presence byte
            // 01.
            c.attachments.push_back(attachment(0x20, BlobKind::kDeleteAfterDownload));
            c.gif = gif();
            return c;
          },
          "0268690210101010101010101010101010101010110000000000000000000000"
          "0000000000000000000000000000000000000000120000000000000000000000"
          "0000000000000000000000000000000000000000ac020005612e706e67ac0209"
          "696d6167652f706e672020202020202020202020202020202021000000000000"
          "0000000000000000000000000000000000000000000000000022000000000000"
          "00000000000000000000000000000000000000000000000000ac020105612e70"
          "6e67ac0209696d6167652f706e67010267310968747470733a2f2f7009687474"
          "70733a2f2f6dac02c801"),
      body_layout(
          "MessageContent of text alone",
          [] {
            // The text is 02 6869, followed by a zero attachment count and a zero for the absent
            // GIF. body_text takes its shortcut only when a rich body ends in these two zero
            // bytes, so a change here affects it too.
            MessageContent c;
            c.text = "hi";
            return c;
          },
          "0268690000"),
  };
  for (const BodyLayout& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(hex_encode(row.encode()), row.hex);
    // Decoding starts from the written literal, not from the encoder's output, so a matching
    // mistake in encoder and decoder cannot pass.
    EXPECT_TRUE(row.decodes_back(body_unhex(row.hex)));
  }
}

}  // namespace
}  // namespace orv::engine::rooms::body
