// Message and content records: conversion from the engine's message view,
// their exact JSON, and the published descriptions of the nine records.
#include <gtest/gtest.h>

#include <string>

#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/fold.h"
#include "core/engine/room_logic/room_test_support.h"
#include "desktop/dto/content.h"
#include "desktop/dto/event.h"
#include "desktop/dto/rooms.h"

namespace orv::desktop::dto {
namespace {

// Every byte is the same, so the hex of the id is one pair of digits repeated and `hex` can spell
// it without the encoder under test.
Id16 id16(uint8_t b) {
  Id16 id{};
  id.fill(b);
  return id;
}
Key32 key32(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}
// The high half of the byte comes first and `bytes` counts bytes, not characters: hex(0x0b, 16) is
// "0b" sixteen times, 32 characters. It is written out here so that the expected text does not
// lean on the conversion being tested.
std::string hex(uint8_t b, size_t bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string one{digits[b >> 4], digits[b & 15]};
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += one;
  return out;
}
std::string h16(uint8_t b) { return hex(b, 16); }
std::string h32(uint8_t b) { return hex(b, 32); }

engine::CustomEmojiRef emoji_ref(uint8_t server, uint8_t id, bool animated, bool sticker) {
  return engine::CustomEmojiRef{id16(server), id16(id), animated, sticker};
}

// The expected JSON of what `emoji_ref` builds from the same four arguments, so a test passes one
// set of values to both.
std::string custom_json(uint8_t server, uint8_t id, bool animated, bool sticker) {
  return R"({"server":")" + h16(server) + R"(","id":")" + h16(id) + R"(","animated":)" +
         (animated ? "true" : "false") + R"(,"sticker":)" + (sticker ? "true" : "false") + "}";
}

// A view with every member but the content filled.
engine::RoomMessage view_without_content() {
  // `content` stays unset, which is how a deleted message looks to the conversion. A test that
  // needs a live message has to set it.
  engine::RoomMessage m;
  m.id = id16(0x11);
  m.author = key32(0x22);
  m.stamp = engine::MessageStamp{1700000000000, 3, id16(0x33)};
  m.reply_to = id16(0x44);
  m.edited = true;
  m.pinned = true;
  m.emoji.push_back(engine::EmojiUse{"party", emoji_ref(0x55, 0x66, true, false)});
  // The reactors go in as 0b, 0a, while the expected JSON lists 0a first: the order they were
  // given in must not reach the page.
  m.reactions["smile"] = {key32(0x0b), key32(0x0a)};
  return m;
}

// Only `text` and `content` turn null. The reply target, the flags, the emoji uses and the
// reactions must survive, so a conversion that returns early on missing content fails here.
TEST(MessageRecords, DeletedMessageKeepsEverythingButItsText) {
  const std::string got = to_page_json(message_dto_from_engine(view_without_content()));
  EXPECT_EQ(got, R"({"id":")" + h16(0x11) + R"(","author":")" + h32(0x22) +
                     R"(","sent":{"wallMs":1700000000000,"counter":3,"device":")" + h16(0x33) +
                     R"("},"text":null,"content":null,"replyTo":")" + h16(0x44) +
                     R"(","edited":true,"emoji":[{"shortcode":"party","emoji":)" + custom_json(0x55, 0x66, true, false) +
                     R"(}],"reactions":[{"emoji":"smile","by":[")" + h32(0x0a) + R"(",")" + h32(0x0b) +
                     R"("],"custom":null}],"pinned":true,"delivery":null})");
}

TEST(MessageRecords, LiveMessageWithReplyEmojiAndReactionsOutOfOrder) {
  engine::RoomMessage m = view_without_content();
  // Both flags are flipped from the deleted case, so between the two tests each is seen as true
  // and as false.
  m.edited = false;
  m.pinned = false;
  m.content = engine::MessageContent{"hi :party:", {}, std::nullopt};
  // Inserted out of order; the reactors of +1 too.
  m.reactions.clear();
  // The three keys tell byte order from other orders: '+' is 0x2b, 'Z' is 0x5a and 's' is 0x73, so
  // the reply runs +1, Z, smile. An order that ignores case would put smile before Z.
  m.reactions["smile"] = {key32(0x01)};
  m.reactions["Z"] = {key32(0x02)};
  // 0xf0 goes in first but 0x03 must come out first. Comparing the bytes as signed would reverse
  // them, since 0xf0 would then be -16.
  m.reactions["+1"] = {key32(0xf0), key32(0x03)};
  // Only a byte-exact text finds its custom emoji: "smile " and "Smile"
  // are other texts.
  m.reaction_emoji["Z"] = emoji_ref(0x77, 0x88, false, true);
  // The two near misses carry 0x99, which appears nowhere in the expected JSON, where the `custom`
  // of smile is null. Trimming blanks or folding case in the lookup would bring it in.
  m.reaction_emoji["smile "] = emoji_ref(0x99, 0x99, false, false);
  m.reaction_emoji["Smile"] = emoji_ref(0x99, 0x98, false, false);

  const MessageDto dto = message_dto_from_engine(std::move(m));
  // Stops the test when either value is missing, because the next line dereferences both.
  ASSERT_TRUE(dto.text && dto.content);
  // The page gets the text twice, at the top level and inside `content`, and the two must never
  // differ.
  EXPECT_EQ(*dto.text, dto.content->text);
  EXPECT_EQ(to_page_json(dto),
            R"({"id":")" + h16(0x11) + R"(","author":")" + h32(0x22) +
                R"(","sent":{"wallMs":1700000000000,"counter":3,"device":")" + h16(0x33) +
                R"("},"text":"hi :party:","content":{"text":"hi :party:","gif":null,"attachments":[]},"replyTo":")" +
                h16(0x44) + R"(","edited":false,"emoji":[{"shortcode":"party","emoji":)" +
                custom_json(0x55, 0x66, true, false) + R"(}],"reactions":[{"emoji":"+1","by":[")" + h32(0x03) +
                R"(",")" + h32(0xf0) + R"("],"custom":null},{"emoji":"Z","by":[")" + h32(0x02) +
                R"("],"custom":)" + custom_json(0x77, 0x88, false, true) + R"(},{"emoji":"smile","by":[")" +
                h32(0x01) + R"("],"custom":null}],"pinned":false,"delivery":null})");
}

TEST(MessageRecords, EdgeValues) {
  struct Case {
    const char* why;
    engine::RoomMessage view;
    std::string json;
  };
  // Sets just the two ids and the author; everything else keeps its default. The shared `tail`
  // below, with its nulls, empty lists and false flags, depends on that, as does the wall time 0
  // in the later cases.
  auto bare = [] {
    engine::RoomMessage m;
    m.id = id16(0x01);
    m.author = key32(0x02);
    m.stamp.device = id16(0x03);
    return m;
  };
  // The expected text is cut into pieces around what varies. `head` stops right before the digits
  // of the wall time, `device` closes the `sent` object, and `tail` runs from `replyTo` to the
  // end, so a case supplies its numbers, its text and its content.
  const std::string head = R"({"id":")" + h16(0x01) + R"(","author":")" + h32(0x02) + R"(","sent":{"wallMs":)";
  const std::string tail = R"(,"replyTo":null,"edited":false,"emoji":[],"reactions":[],"pinned":false,"delivery":null})";
  const std::string device = R"(,"device":")" + h16(0x03) + R"("})";

  Case cases[3];
  cases[0] = {"every digit of the largest wall time and counter", bare(), ""};
  // The largest 64-bit value, 2^64 - 1. A writer that went through a double would round it to
  // 18446744073709551616, so the last digit shows that the number is written as an integer.
  cases[0].view.stamp.wall_ms = 18446744073709551615u;
  cases[0].view.stamp.counter = 4294967295u;
  cases[0].view.content = engine::MessageContent{};
  cases[0].json = head + R"(18446744073709551615,"counter":4294967295)" + device +
                  R"(,"text":"","content":{"text":"","gif":null,"attachments":[]})" + tail;

  // A default `MessageContent` is present but empty, which differs from the unset one of a deleted
  // message: the first gives "" and an object, the second gives null twice.
  cases[1] = {"unreadable: empty content and empty text, not null", bare(), ""};
  cases[1].view.content = engine::MessageContent{};
  cases[1].json = head + R"(0,"counter":0)" + device + R"(,"text":"","content":{"text":"","gif":null,"attachments":[]})" + tail;

  cases[2] = {"text that is not UTF-8 comes out as U+FFFD", bare(), ""};
  // The byte 0xff can't occur in UTF-8. The quote right after it checks that just the one bad byte
  // is replaced and that the next character is still read and escaped.
  cases[2].view.content = engine::MessageContent{"a\xff\"b", {}, std::nullopt};
  // Ordinary literals instead of raw ones, because a raw string would keep \xef\xbf\xbd, the three
  // bytes of U+FFFD, as plain characters. The replacement has to show up in `text` and in
  // `content.text` alike.
  cases[2].json = head + R"(0,"counter":0)" + device + "," "\"text\":\"a\xef\xbf\xbd\\\"b\",\"content\":{\"text\":\"a\xef\xbf\xbd\\\"b\",\"gif\":null,\"attachments\":[]}" + tail;

  // The loop variable is not const because each view is moved out of its case; a case can be
  // converted once.
  for (Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(to_page_json(message_dto_from_engine(std::move(c.view))), c.json);
  }
}

TEST(ContentRecords, AttachmentsGifAndTheSixthIndex) {
  engine::MessageContent content;
  content.text = "files";
  // The height is the largest 32-bit value, so a signed conversion would show as -1 in the JSON.
  content.gif = engine::GifRef{"g1", "/v1/gif/p", "/v1/gif/m", 320, 4294967295u};
  for (int i = 0; i < 6; ++i) {
    auto fetch = std::make_shared<engine::AttachmentFetch>();
    // Marker bytes for the search at the end: if the blob hash leaked as hex, it would read
    // "bbbb...". The search works as long as no name, type or number in this test contains "bbbb"
    // or "cc", so keep that in mind when changing the values.
    fetch->blob.fill(0xbb);
    fetch->file_key.data()[0] = 0xcc;
    content.attachments.push_back(
        engine::MessageAttachment{"f" + std::to_string(i) + ".png", "image/png", 10u + i, fetch});
  }
  // Replaces the last entry with one that strains each field: a reserved name, a byte that is not
  // UTF-8, angle brackets, an untidy media type, the largest size and no fetch reference. A null
  // `fetch` must not stop the conversion.
  content.attachments[5] = engine::MessageAttachment{"con.\xff<x>", " Image/WEBP; q=1", 18446744073709551615u, nullptr};

  const ContentDto dto = content_dto_from_engine(std::move(content));
  // The loop and the check of entry 5 index into the list, so a wrong length has to end the test
  // here.
  ASSERT_EQ(dto.attachments.size(), 6u);
  // The index is the position in the list, which is how the page names a file when it asks for a
  // download.
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(dto.attachments[i].index, i);
  const std::string json = to_page_json(dto);
  // `name` keeps the brackets and has just its bad byte replaced. In `safeName`, `con` is a device
  // name on Windows and gets an underscore in front, while `<` and `>` become underscores. The
  // type " Image/WEBP; q=1" loses its blank, its capitals and its parameter, and as image/webp it
  // counts as previewable.
  EXPECT_EQ(to_page_json(dto.attachments[5]),
            "{\"index\":5,\"name\":\"con.\xef\xbf\xbd<x>\",\"safeName\":\"_con.\xef\xbf\xbd_x_\","
            "\"size\":18446744073709551615,\"mediaType\":\"image/webp\",\"previewable\":true}");
  // Cutting at the key `attachments` also pins the order of the fields: the text and the GIF come
  // before the list.
  EXPECT_EQ(json.substr(0, json.find("\"attachments\"")),
            R"({"text":"files","gif":{"id":"g1","preview":"/v1/gif/p","media":"/v1/gif/m","width":320,"height":4294967295},)");
  // The fetch reference never reaches the page record's JSON.
  EXPECT_EQ(json.find("bbbb"), std::string::npos);
  EXPECT_EQ(json.find("cc"), std::string::npos);
}

// A position too large for the 32-bit field must stick at the top. Plain truncation would turn
// 4294967296 into 0, and the page would then name the first file instead.
TEST(ContentRecords, IndexSaturatesAtThirtyTwoBits) {
  const engine::MessageAttachment a{"a.txt", "text/plain", 1, nullptr};
  struct Case {
    size_t position;
    uint32_t index;
  };
  // The second row is the last position that fits and maps to itself; the third is the first that
  // does not, and gets the same index.
  const Case cases[] = {{0, 0}, {4294967295u, 4294967295u}, {size_t{4294967296u}, 4294967295u},
                        {SIZE_MAX, 4294967295u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(attachment_dto_from_engine(c.position, a).index, c.index);
  }
  EXPECT_EQ(a.name, "a.txt") << "the attachment is left as it was";
}

TEST(ContentRecords, UploadWriter) {
  json::Writer w;
  // The upload id is handed over as finished hex text, and the size is the largest 64-bit value,
  // which must keep all its digits.
  write_upload_dto(w, UploadDto{h16(0x0f), "photo.jpg", 18446744073709551615u, "image/jpeg"});
  EXPECT_EQ(w.take(), R"({"uploadId":")" + h16(0x0f) +
                          R"(","name":"photo.jpg","size":18446744073709551615,"mediaType":"image/jpeg"})");
}

TEST(MessageRecords, RoomMessagesIsOneArrayOldestFirst) {
  // An empty room is an empty array, not null, so the page can loop over the reply unchecked.
  EXPECT_EQ(room_messages_json({}), "[]");
  std::vector<engine::RoomMessage> views(2);
  views[0].id = id16(0x01);
  views[1].id = id16(0x02);
  // Only the second view gets content, so the array holds one deleted row and one live row.
  views[1].content = engine::MessageContent{"x", {}, std::nullopt};
  std::vector<MessageDto> expected;
  // `v` is const, so the views stay whole for the call below that moves them away.
  for (const auto& v : views) expected.push_back(message_dto_from_engine(v));
  json::Writer w;
  write_room_messages(w, expected);
  const std::string want = w.take();
  // First the one-call form must match the writer over separately converted records. The next
  // check then ties that text to the single records joined by a comma, so both can't share the
  // same mistake in the array's punctuation.
  EXPECT_EQ(room_messages_json(std::move(views)), want);
  EXPECT_EQ(want, "[" + to_page_json(expected[0]) + "," + to_page_json(expected[1]) + "]");
}

// The room read's flat list, converted one row at a time, writes the reply
// its whole views write, for each kind of row: text, a file and a GIF with
// an emoji use, a reply deleted since, reactions with a custom emoji, a pin.
TEST(MessageRecords, AFlatListWritesWhatItsViewsWrite) {
  namespace rt = engine::rooms::testing;
  // The body as it is stored in an operation, not the engine's view of it: it is encoded into the
  // message below and has to come back out through the fold.
  engine::rooms::body::MessageContent files;
  files.text = "with a file";
  engine::rooms::body::Attachment a;
  a.name = "a.png";
  a.media_type = "image/png";
  a.size = 7;
  files.attachments.push_back(std::move(a));
  files.gif = engine::rooms::body::Gif{"g", "/p", "/m", 2, 3};
  // A message's id is worked out from its stamp by `message_id`, so the reply, the reactions, the
  // deletion and the pin below can name their targets before anything is folded.
  const auto first = rt::message(rt::stamp(10, 0, 1), 0xA1, "first");
  const auto rich = rt::op(rt::stamp(11, 0, 2), 0xB2,
                           records::room_op::Message{engine::rooms::encode_message_body(files), std::nullopt,
                                                     {records::EmojiUse{"wave", {rt::id16(5), rt::id16(6), true, false}}}});
  // This one is a reply and is deleted further down, so the row has a reply target but no content.
  const auto gone = rt::message(rt::stamp(12, 0, 1), 0xA1, "deleted later", engine::rooms::message_id(first.stamp));
  const auto last = rt::message(rt::stamp(13, 0, 2), 0xB2, "last");
  const records::CustomEmojiRef party{rt::id16(5), rt::id16(7), false, true};
  // The operations are deliberately out of order: `last` leads, `first` ends the list, and the
  // reactions stand before the message they belong to. Two authors react with "party", one with
  // the custom emoji and one without it, so both meet in one reaction.
  std::vector<records::RoomOp> ops = {
      last,
      rt::react(rt::stamp(20, 0, 2), 0xB2, engine::rooms::message_id(first.stamp), "party", party),
      rt::react(rt::stamp(21, 0, 1), 0xA1, engine::rooms::message_id(first.stamp), "party"),
      rt::react(rt::stamp(22, 0, 1), 0xA1, engine::rooms::message_id(first.stamp), "+1"),
      gone,
      rt::del(rt::stamp(23, 0, 1), 0xA1, engine::rooms::message_id(gone.stamp)),
      rich,
      rt::pin(rt::stamp(24, 0, 2), 0xB2, engine::rooms::message_id(rich.stamp)),
      first,
  };
  engine::rooms::RoomFold fold = engine::rooms::fold_ops(std::move(ops));
  engine::MessageList list;
  engine::rooms::room_message_list(fold, list);
  // The deleted message still counts as a row, which makes four and not three.
  ASSERT_EQ(list.size(), 4u);
  // The whole views, written by the function tested above, are the reference for the direct path
  // on the next line.
  const std::string want = room_messages_json(list.views());
  EXPECT_EQ(room_message_list_json(list), want);
  // Equality alone would also hold if both paths dropped the same thing. These two checks make
  // sure that the file and the reactions are really in the text, with "+1" ahead of "party".
  EXPECT_NE(want.find("\"a.png\""), std::string::npos) << want;
  EXPECT_NE(want.find("\"reactions\":[{\"emoji\":\"+1\""), std::string::npos) << want;
}

// A message of this device's that the relay has not confirmed carries how
// far it got; every other row says null.
TEST(MessageRecords, OnlyTheRowsAListNamesCarryADelivery) {
  namespace rt = engine::rooms::testing;
  // The stamps rise from 10 to 12, so the rows are 0, 1 and 2 in this order. The row numbers in
  // `deliveries` below count on that.
  engine::rooms::RoomFold fold = engine::rooms::fold_ops({rt::message(rt::stamp(10, 0, 1), 0xA1, "taken"),
                                                          rt::message(rt::stamp(11, 0, 1), 0xA1, "sending"),
                                                          rt::message(rt::stamp(12, 0, 1), 0xA1, "refused")});
  engine::MessageList list;
  engine::rooms::room_message_list(fold, list);
  ASSERT_EQ(list.size(), 3u);
  // The refused one's first try may have reached the relay, and its deletion
  // for everyone was refused.
  list.deliveries = {{1, false, std::nullopt}, {2, true, records::EngineError::no_device_to_reach(), true, true}};
  const std::string json = room_message_list_json(list);
  // The error's JSON comes from its own conversion, so this test checks where it is placed and
  // does not break when its wording changes.
  const std::string refusal = app_error_from_engine(records::EngineError::no_device_to_reach()).to_json();
  // Each piece begins at `pinned` and runs through the closing brace, so it covers the end of one
  // row. Row 0 has no entry in `deliveries` and reads null; row 1 gives no values for the last two
  // flags and reads false for them.
  const std::vector<std::string> tails = {
      R"("pinned":false,"delivery":null})",
      R"("pinned":false,"delivery":{"failed":false,"maybeDelivered":false,"deleteRefused":false,"error":null}})",
      R"("pinned":false,"delivery":{"failed":true,"maybeDelivered":true,"deleteRefused":true,"error":)" + refusal + "}}",
  };
  // Every search starts where the last match ended, so the three endings must appear in row order.
  // Searching from the start each time would accept a delivery on the wrong row.
  size_t at = 0;
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail);
    const size_t found = json.find(tail, at);
    ASSERT_NE(found, std::string::npos) << json;
    at = found + tail.size();
  }
  // Nothing but the array's end may follow the third match, which shows that it closed the last
  // row.
  EXPECT_EQ(json.substr(at), "]");
  // The lookup takes a row number and answers null for a row that has no entry, so callers have to
  // test the pointer before using it.
  EXPECT_EQ(list.delivery(0), nullptr);
  ASSERT_NE(list.delivery(2), nullptr);
  EXPECT_TRUE(list.delivery(2)->failed);
}

// The room read's reply is its record as the record writer writes it: the
// rows, then how many stored rows the read left out, at the field's largest
// value for a count beyond it.
TEST(MessageRecords, TheRoomReadsReplyIsItsRecord) {
  namespace rt = engine::rooms::testing;
  engine::rooms::RoomFold fold = engine::rooms::fold_ops(
      {rt::message(rt::stamp(10, 0, 1), 0xA1, "one"), rt::message(rt::stamp(11, 0, 2), 0xB2, "two")});
  struct Case {
    const char* why;
    size_t unreadable;
    uint32_t told;
  };
  // The third count is 2^40, whose low 32 bits are all zero. Truncating it would tell the page 0,
  // the same as when every row was read, so the expected value is the field's maximum.
  const Case cases[] = {
      {"every row read", 0, 0},
      {"one damaged row", 1, 1},
      {"more than the field holds", size_t{1} << 40, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh list for each case, filled from the same fold, so no count carries over from the
    // case before.
    engine::MessageList list;
    engine::rooms::room_message_list(fold, list);
    list.unreadable = c.unreadable;
    RoomMessagesDto want;
    // The expected record is put together row by row and its count is taken from the table, so the
    // limit on the count is not computed the same way twice.
    for (size_t i = 0; i < list.size(); ++i) want.messages.push_back(message_dto_from_row(list, i));
    want.unreadable = c.told;
    EXPECT_EQ(message_rows_reply_json(list), to_page_json(want));
  }
  engine::MessageList none;
  EXPECT_EQ(message_rows_reply_json(none), R"({"messages":[],"unreadable":0})");
}

TEST(MessageRecords, CustomEmojiFromItsReference) {
  Id16 server{};
  // Byte i becomes i * 17, which gives 00, 11, 22 up to ff (15 * 17 = 255). All sixteen differ, so
  // a reversed or shifted id would show.
  for (uint8_t i = 0; i < 16; ++i) server[i] = static_cast<uint8_t>(i * 17);
  const CustomEmojiDto dto = custom_emoji_dto_from_ref(engine::CustomEmojiRef{server, id16(0xab), false, true});
  EXPECT_EQ(dto.server, "00112233445566778899aabbccddeeff");
  EXPECT_EQ(dto.id, h16(0xab));
  EXPECT_FALSE(dto.animated);
  EXPECT_TRUE(dto.sticker);
}

// Turns a type into one short line of text by calling itself for what lists and nullables hold: a
// nullable reference to a GIF record reads `nullable<ref GifDto>`.
std::string render(const td::DataType& t) {
  switch (t.kind) {
    case td::DataType::Kind::kPrimitive: {
      // The names are looked up by the enumerator's number, so they must stay in the order of the
      // primitive kinds, and a new primitive needs its name added here.
      const char* names[] = {"string", "bool", "u32", "u64"};
      return names[static_cast<int>(t.primitive)];
    }
    case td::DataType::Kind::kReference:
      // Keeps what follows the last colon. An id without a colon is kept whole, because npos + 1
      // wraps round to 0.
      return "ref " + t.type_id.substr(t.type_id.rfind(':') + 1);
    case td::DataType::Kind::kList:
      // `at` throws if the inner type is missing, where plain indexing would read past the end.
      return "list<" + render(t.inner.at(0)) + ">";
    case td::DataType::Kind::kNullable:
      return "nullable<" + render(t.inner.at(0)) + ">";
    case td::DataType::Kind::kParameter:
      return "param " + t.parameter;
  }
  return "?";
}

// A line break becomes the two characters \n, so a doc text of several lines stays on one line,
// just as the raw string below spells it. The blank in front separates it from what precedes it.
std::string quoted(const std::string& doc) {
  std::string out = " \"";
  for (char ch : doc) out += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return out + "\"";
}

// render_descriptions shows what the page bindings are generated from: each
// record's path, renaming marks and doc text, then its fields with their
// declared names, types, nullable marks and doc texts, in order.
std::string render_descriptions(const td::TypeCollection& c) {
  std::string out;
  for (const auto& [id, d] : c.descriptions()) {
    // An entry without a shape has no marks or fields to print, and the next line would
    // dereference nothing.
    if (!d.shape) continue;
    const td::ContainerMarks& m = d.shape->marks;
    out += id + " rename " + m.rename_serialize.value_or("-") + "/" + m.rename_deserialize.value_or("-") +
           (m.rename_fields_serialize ? " fields " + *m.rename_fields_serialize : "") + quoted(d.doc) + "\n";
    for (const td::Field& f : d.shape->fields) {
      // Nullability is printed twice on purpose: once from the type and once from the field's own
      // mark. They are separate pieces of data, and a mismatch shows up in the text.
      out += "  " + f.host_name + ": " + render(f.type) + (f.nullable ? " (nullable)" : "") +
             (f.doc.empty() ? "" : quoted(f.doc)) + "\n";
    }
  }
  return out;
}

// Each record once, by its full path; doc lines keep their leading blank.
const char kMessageRecords[] = R"(orvane_desktop_lib::dto::content::AttachmentDto rename camelCase/camelCase " A file attached to a received message, without the secrets to fetch it:\n `download_file` saves it by `index`."
  index: u32 " Its place among the message's attachments."
  name: string " The name the sender gave. Show it as text only."
  safe_name: string " `name` made fit to save a file under (see [`safe_file_name`]): the save\n dialog's suggestion."
  size: u64 " The file's size in bytes: what a download writes."
  media_type: string " The media type the sender gave, as a lowercase `type/subtype`, or\n `application/octet-stream` if it was not one."
  previewable: bool " Whether it may be shown inline: only PNG, JPEG, GIF and WebP."
orvane_desktop_lib::dto::content::ContentDto rename camelCase/camelCase " What a message says: its text, a GIF and the files attached to it."
  text: string
  gif: nullable<ref GifDto> (nullable)
  attachments: list<ref AttachmentDto>
orvane_desktop_lib::dto::content::GifDto rename camelCase/camelCase " A GIF from the relay's search. Its preview and media are relay paths,\n which `gif_media` fetches; anything else it refuses."
  id: string
  preview: string
  media: string
  width: u32
  height: u32
orvane_desktop_lib::dto::content::UploadDto rename camelCase/camelCase " A file uploaded and ready to attach."
  upload_id: string " What [`NewContentDto::attachments`] names it by. Good until it is sent,\n or the vault locks, the identity changes or this device signs out."
  name: string " The file's name, as recipients will see it."
  size: u64
  media_type: string " The media type recipients are told, from the name's extension."
orvane_desktop_lib::dto::event::CustomEmojiDto rename camelCase/camelCase " A custom emoji as a message refers to it."
  server: string " The server the emoji belongs to."
  id: string
  animated: bool
  sticker: bool
orvane_desktop_lib::dto::event::DeliveryDto rename camelCase/camelCase " Where a message of yours stands while the relay has not confirmed it."
  failed: bool " Sending it ended: the relay refused it for good, or kept failing for\n hours. It can be sent again or removed (deleted for everyone when\n others may have it). Otherwise it is still being sent, and is sent\n again, with growing waits, until the relay answers."
  maybe_delivered: bool " An earlier try may have reached the relay: others may have it."
  delete_refused: bool " Deleting it for everyone was refused: it can also be removed from\n this device only."
  error: nullable<ref AppError> (nullable) " Why sending it ended; `null` while it is being sent."
orvane_desktop_lib::dto::event::EmojiUseDto rename camelCase/camelCase " A custom emoji a message's text uses, under its shortcode."
  shortcode: string
  emoji: ref CustomEmojiDto
orvane_desktop_lib::dto::event::MessageDto rename camelCase/camelCase " How a message looks after every operation known so far."
  id: string
  author: string
  sent: ref StampDto
  text: nullable<string> (nullable) " The text, or `null` once the message is deleted. The same as\n `content.text`."
  content: nullable<ref ContentDto> (nullable) " The text, GIF and attachments, or `null` once the message is\n deleted. A message this build cannot read has empty content."
  reply_to: nullable<string> (nullable) " The message this one answers."
  edited: bool
  emoji: list<ref EmojiUseDto> " The custom emoji the text refers to; a shortcode not listed here is\n plain text."
  reactions: list<ref ReactionDto> " Reactions, by emoji."
  pinned: bool
  delivery: nullable<ref DeliveryDto> (nullable) " `null` once the relay took the message, and for everyone else's;\n else how far this device got with sending it."
orvane_desktop_lib::dto::event::ReactionDto rename camelCase/camelCase " Everyone who reacted with one emoji."
  emoji: string " The emoji, or a custom emoji's shortcode."
  by: list<string>
  custom: nullable<ref CustomEmojiDto> (nullable) " The custom emoji behind the reaction, if it kept one."
orvane_desktop_lib::dto::event::StampDto rename camelCase/camelCase " When and where a message was sent: its hybrid logical clock stamp.\n Stamps are ordered by wall time, then counter, then device."
  wall_ms: u64 " Milliseconds since the Unix epoch, by the sender's clock."
  counter: u32
  device: string
orvane_desktop_lib::error::AppError rename camelCase/camelCase " The error every command returns."
  code: u32
  kind: string
  message: string
  field: nullable<ref ErrorField> (nullable)
orvane_desktop_lib::error::ErrorField rename camelCase/camelCase " The form input an error belongs to."
)";

// Describing `MessageDto` brings in the records it refers to, down to `AppError` through the
// delivery. No message field refers to `UploadDto`, so it has to be described by itself. Any
// change to a field, its type or its doc text must be repeated in the expected text above.
TEST(MessageRecords, DescriptionsOfTheMessageRecords) {
  td::TypeCollection c;
  ASSERT_TRUE(describe_type<MessageDto>(c).has_value());
  ASSERT_TRUE(describe_type<UploadDto>(c).has_value());
  EXPECT_EQ(render_descriptions(c), kMessageRecords);
}

}  // namespace
}  // namespace orv::desktop::dto
