// Known answers for the room records, the derived ids and message bodies,
// and the tables of bodies and operations a reader must refuse or read as
// empty content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/records/group.h"
#include "core/records/room_op.h"

namespace orv::engine::rooms {
namespace {

using namespace testing;

std::string hex(ByteView b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RoomRecords, UnpinKnownAnswer) {
  const auto d = id16(0xDD), r = id16(0x52), t = id16(0x54);
  const auto a = key32(0x41);
  const records::RoomOp unpin_op{records::Stamp{1'700'000'000'000, 0, d}, r, a, records::room_op::Unpin{t}};
  const Bytes want = cat({unhex("01" "80d095ffbc31" "00"), d, r, a, unhex("06"), t});
  EXPECT_EQ(hex(records::encode_room_op(unpin_op)), hex(want));
  auto back = records::decode_room_op(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, unpin_op);
}

TEST(RoomRecords, ClockRecordPutsTheDeviceFirst) {
  const records::HlcState clock{id16(0xDD), 1'700'000'000'000, 7};
  const Bytes want = cat({unhex("01"), id16(0xDD), unhex("80d095ffbc31" "07")});
  EXPECT_EQ(hex(clock.to_versioned()), hex(want));
  auto back = records::HlcState::from_versioned(want);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, clock);
}

TEST(RoomRecords, DecodeRefusesMalformedOperations) {
  const records::RoomOp base{stamp(5, 1, 0xD1), kRoom, key32(0xA1),
                             records::room_op::React{id16(0x33), "x", records::CustomEmojiRef{}}};
  const Bytes good = records::encode_room_op(base);
  ASSERT_TRUE(records::decode_room_op(good).has_value());
  // Offsets: version 1, wall 1, counter 1, device 16, room 16, author 32,
  // so the kind index sits at 67; React's target follows, then the text
  // (length 1, "x") at 84..85 and the custom emoji's tag at 86, whose
  // animated bool is at 86 + 1 + 32.
  const size_t kKind = 67, kTag = 86, kAnimated = 86 + 1 + 32;
  ASSERT_EQ(good[kKind], 3);
  ASSERT_EQ(good[kTag], 1);
  struct Case {
    const char* why;
    Bytes bytes;
  };
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  std::vector<Case> cases = {
      {"kind index 8", with(kKind, 8)},
      {"option tag 2", with(kTag, 2)},
      {"bool byte 2", with(kAnimated, 2)},
      {"truncated by one byte", Bytes(good.begin(), good.end() - 1)},
      {"one byte too many", cat({good, unhex("00")})},
      {"version 2", with(0, 2)},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(records::decode_room_op(c.bytes).has_value());
  }
}

TEST(RoomIds, KnownAnswersFromTheReferenceHash) {
  // Computed with the BLAKE3 C sources' hasher, independently of the
  // derivation code under test.
  EXPECT_EQ(hex(dm_room_id(key32(0x11), key32(0x22))), "076762268234973990553c188b09adfc");
  EXPECT_EQ(hex(dm_room_id(key32(0x22), key32(0x11))), "076762268234973990553c188b09adfc");
  EXPECT_EQ(hex(message_id(records::Stamp{1'700'000'000'000, 0, id16(0xDD)})), "b733b1372cba64b34787264e313cebb5");
}

TEST(RoomIds, EveryStampPartNamesADifferentMessage) {
  const auto base = stamp(1'700'000'000'000, 3, 0x01);
  EXPECT_EQ(message_id(base), message_id(stamp(1'700'000'000'000, 3, 0x01)));
  EXPECT_NE(message_id(base), message_id(stamp(1'700'000'000'000, 3, 0x02)));
  EXPECT_NE(message_id(base), message_id(stamp(1'700'000'000'000, 4, 0x01)));
  EXPECT_NE(message_id(base), message_id(stamp(1'700'000'000'001, 3, 0x01)));
  // A key only differing in its last byte still orders by unsigned bytes.
  records::Key32 a = key32(0x80), b = key32(0x80);
  b[31] = 0x7f;
  EXPECT_EQ(dm_room_id(a, b), dm_room_id(b, a));
  EXPECT_NE(dm_room_id(a, b), dm_room_id(a, a));
}

TEST(MessageBodies, KnownAnswers) {
  EXPECT_EQ(hex(encode_message_body({})), "ae01000000");
  body::MessageContent hi;
  hi.text = "hi";
  EXPECT_EQ(hex(encode_message_body(hi)), "ae0102686900" "00");
  EXPECT_EQ(decode_message_body(unhex("ae01000000")), body::MessageContent{});
  EXPECT_EQ(decode_message_body(unhex("ae01026869" "0000")).text, "hi");
}

body::MessageContent full_content() {
  body::MessageContent c;
  c.text = "files \xF0\x9F\x93\x8E";
  body::Attachment a;
  a.blob.id = id16(0x0B);
  a.blob.read_key = SecretArray<32>::from(key32(0x0C));
  a.blob.file_key = SecretArray<32>::from(key32(0x0D));
  a.blob.size = 9'000'000;
  a.blob.kind = body::BlobKind::kDeleteAfterDownload;
  a.name = "plan.pdf";
  a.size = 9'000'000;
  a.media_type = "application/pdf";
  c.attachments.push_back(std::move(a));
  c.gif = body::Gif{"g1", "/v1/gif/p", "/v1/gif/m", 4294967295u, 200};
  return c;
}

TEST(MessageBodies, RichContentRoundTripsWhole) {
  const Bytes b = encode_message_body(full_content());
  EXPECT_EQ(decode_message_body(b), full_content());
  // The view keeps every part, the keys moved into the shared fetch.
  MessageContent view = message_content_view(decode_message_body(b));
  EXPECT_EQ(view.text, full_content().text);
  ASSERT_EQ(view.attachments.size(), 1u);
  const MessageAttachment& att = view.attachments[0];
  EXPECT_EQ(att.name, "plan.pdf");
  EXPECT_EQ(att.media_type, "application/pdf");
  EXPECT_EQ(att.size, 9'000'000u);
  ASSERT_NE(att.fetch, nullptr);
  EXPECT_EQ(att.fetch->id, id16(0x0B));
  EXPECT_EQ(att.fetch->read_key, SecretArray<32>::from(key32(0x0C)));
  EXPECT_EQ(att.fetch->file_key, SecretArray<32>::from(key32(0x0D)));
  EXPECT_EQ(att.fetch->blob_size, 9'000'000u);
  EXPECT_TRUE(att.fetch->delete_after_download);
  ASSERT_TRUE(view.gif.has_value());
  EXPECT_EQ(*view.gif, (GifRef{"g1", "/v1/gif/p", "/v1/gif/m", 4294967295u, 200}));

  // The GIF is held out of line, yet a copy of the content is a copy: the
  // event subscribers each get their own, and changing one leaves the
  // others as they were.
  MessageContent copy = view;
  ASSERT_TRUE(copy.gif);
  EXPECT_EQ(copy.gif, view.gif);
  copy.gif->preview = "/v1/gif/other";
  EXPECT_EQ(view.gif->preview, "/v1/gif/p");
  EXPECT_NE(copy.gif, view.gif);
  copy.gif = std::nullopt;
  EXPECT_FALSE(copy.gif.has_value());
  EXPECT_NE(copy.gif, view.gif);
  copy = view;
  EXPECT_EQ(copy.gif, view.gif);
  MessageContent moved = std::move(copy);
  EXPECT_EQ(moved.gif, view.gif);
  // Content without a GIF holds none, and two such compare equal.
  EXPECT_EQ(message_content_view(decode_message_body(unhex("ae0100" "0000"))).gif, Boxed<GifRef>{});
}

TEST(MessageBodies, WhatDoesNotReadIsEmptyOrLossyText) {
  const Bytes rich = encode_message_body(full_content());
  // Offsets into the rich body: 0xAE, 1, text length, text, attachment
  // count, then the BlobRef: id 16, keys 64, size (varint), kind.
  const size_t text_len = full_content().text.size();
  const size_t blob_at = 2 + 1 + text_len + 1;
  const size_t kind_at = blob_at + 16 + 64 + 4;  // 9,000,000 takes 4 varint bytes
  ASSERT_EQ(rich[kind_at], 1);
  // The GIF's width is the body's fifth-from-last item: width, height (2 bytes).
  Bytes wide_gif(rich.begin(), rich.end() - 7);
  for (uint8_t b : unhex("ffffffff1f" "c801")) wide_gif.push_back(b);  // width 2^32 + ..., height 200
  Bytes gif_ok(rich.begin(), rich.end() - 7);
  for (uint8_t b : unhex("ffffffff0f" "c801")) gif_ok.push_back(b);
  ASSERT_EQ(decode_message_body(gif_ok), full_content()) << "the width bytes are where the test thinks";

  Bytes blob_kind_2 = rich;
  blob_kind_2[kind_at] = 2;
  Bytes bad_text = rich;
  bad_text[3] = 0xFF;  // the text's first byte
  Bytes plus_one = rich;
  plus_one.push_back(0);
  Bytes version_2 = cat({unhex("ae02"), Bytes(rich.begin() + 2, rich.end())});

  struct Case {
    const char* why;
    Bytes body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"the tag alone", unhex("ae"), ""},
      {"another version before a valid record", version_2, ""},
      {"a valid rich body and one byte more", plus_one, ""},
      {"a blob kind of 2", blob_kind_2, ""},
      {"a GIF width beyond 32 bits", wide_gif, ""},
      {"rich text that is not UTF-8", bad_text, ""},
      {"plain text with a bad byte", unhex("68ff69"), "h\xEF\xBF\xBDi"},
      {"an empty body", Bytes{}, ""},
      {"plain UTF-8", unhex("68c3a9"), "h\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const body::MessageContent got = decode_message_body(c.body);
    EXPECT_EQ(got.text, c.text);
    EXPECT_TRUE(got.attachments.empty());
    EXPECT_FALSE(got.gif.has_value());
  }
}

// describe_content spells out everything a content view holds, the fetch
// keys included, so two views compare as readable strings.
std::string describe_content(const MessageContent& c) {
  std::string s = "text \"" + c.text + "\"";
  for (const MessageAttachment& a : c.attachments) {
    s += " file " + a.name + " " + a.media_type + " " + std::to_string(a.size);
    if (a.fetch) {
      s += " fetch " + hex(a.fetch->id) + " " + hex(a.fetch->read_key.span()) + " " + hex(a.fetch->file_key.span()) +
           " " + std::to_string(a.fetch->blob_size) + (a.fetch->delete_after_download ? " once" : "");
    }
  }
  if (c.gif) {
    s += " gif " + c.gif->id + " " + c.gif->preview + " " + c.gif->media + " " + std::to_string(c.gif->width) + "x" +
         std::to_string(c.gif->height);
  }
  return s;
}

// body_view reads a text-only rich body on its own and leaves everything
// else to the decoder; whichever way a body goes, and whatever the view
// held before, it must end as the decoder's view of the body.
TEST(MessageBodies, TheViewOfABodyIsTheDecodersWhicheverWayItIsRead) {
  body::MessageContent text_and_gif;
  text_and_gif.text = "look";
  text_and_gif.gif = body::Gif{"g2", "/p", "/m", 10, 20};
  const Bytes full = encode_message_body(full_content());
  struct Case {
    const char* why;
    Bytes body;
  };
  const std::vector<Case> cases = {
      {"text alone", unhex("ae0102686900" "00")},
      {"no text at all", unhex("ae01000000")},
      {"text of several-byte characters", cat({unhex("ae0106"), as_bytes(std::string("\xC3\xA9\xF0\x9F\x98\x80")), unhex("0000")})},
      {"text that is not UTF-8 empties the body", unhex("ae0102" "68ff" "0000")},
      {"files and a GIF", full},
      {"a GIF and no files", encode_message_body(text_and_gif)},
      {"a count of files with none after it", unhex("ae0102686901" "00")},
      {"an option tag of 2", unhex("ae0102686900" "02")},
      {"a byte after the GIF's tag", unhex("ae0102686900" "0000")},
      {"a padded count of no files", unhex("ae01026869" "8000" "00")},
      {"a text length past the end", unhex("ae0105686900" "00")},
      {"a text length that swallows the tail", unhex("ae0104686900" "00")},
      {"another version", unhex("ae0202686900" "00")},
      {"the tag alone", unhex("ae")},
      {"the tag and version alone", unhex("ae01")},
      {"plain text", unhex("6869")},
      {"plain text with a bad byte", unhex("68ff69")},
      {"an empty body", Bytes{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string want = describe_content(message_content_view(decode_message_body(c.body)));
    MessageContent fresh;
    body_view(c.body, fresh);
    EXPECT_EQ(describe_content(fresh), want);
    // A view that held another body's files and GIF keeps none of them.
    MessageContent reused = message_content_view(decode_message_body(full));
    body_view(c.body, reused);
    EXPECT_EQ(describe_content(reused), want);
  }
}

TEST(MessageBodies, LossyTextReplacesEachBadSequenceOnce) {
  struct Case {
    const char* why;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"a lone continuation byte", "a\x80z", "a" + r + "z"},
      {"a truncated three-byte sequence is one replacement", "a\xE2\x82z", "a" + r + "z"},
      {"a truncated sequence at the end", "a\xF0\x9F\x98", "a" + r},
      {"an overlong two-byte form is two", "\xC0\xAF", r + r},
      {"an encoded surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"a four-byte character survives", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(lossy_utf8(as_bytes(c.in)), c.out);
  }
}

}  // namespace
}  // namespace orv::engine::rooms
