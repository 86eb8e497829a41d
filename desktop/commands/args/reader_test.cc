/*
 * Pins down how ArgReader turns one member of a JSON payload into a typed value, and the exact
 * text it gives when it can't. The failing reads sit in a table: each row holds a closure that
 * builds its own payload, read_as boils the outcome down to a string, and one loop compares that
 * with the row's text. The successful reads keep the reader and look at the values themselves,
 * because read_as throws them away. Together the two tests mark both sides of several limits, such
 * as the largest uint64_t and the number after it.
 */
#include "desktop/commands/args/reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"

namespace orv::desktop::bridge {
namespace {

using dto::AnnouncementLevelDto;
using dto::ChannelKindDto;
using dto::EmojiPickDto;
using dto::NewContentDto;
using dto::ReadMarkerDto;
using dto::StampDto;

// read_as reads one argument and renders the outcome: "ok" or the error.
template <typename T>
std::string read_as(std::string_view command, std::string_view key, const Payload& payload) {
  ArgReader reader(command, payload);
  auto r = reader.get<T>(key);
  return r ? "ok" : r.error();
}

// A row keeps its read as a closure because std::function hides the type asked for, so reads of
// bool, uint32_t and records fit in one vector, and because the read then runs under the trace
// that names the row.
struct ErrorCase {
  const char* why;
  std::function<std::string()> run;
  // The whole expected text, or only its beginning when it ends in a space. It must not be empty,
  // since the loop looks at its last character.
  std::string want;
};

// After the key and the command, the texts tell two kinds of mismatch apart. A JSON value of the
// wrong kind is an "invalid type", such as 1.5 or "1" for a u32. A number of the right kind but
// out of range is an "invalid value", such as -1 or 4294967296, one more than a u32 holds.
TEST(ArgReader, ErrorTexts) {
  const std::vector<ErrorCase> cases = {
      {"key absent",
       [] { return read_as<bool>("set_tray_state", "unread", Payload(R"({"locked":true})")); },
       "invalid args `unread` for command `set_tray_state`: command set_tray_state missing required key unread"},
      {"raw byte payload",
       [] { return read_as<std::string>("unlock_vault", "password", Payload::raw_bytes(as_bytes("pw"))); },
       "invalid args `password` for command `unlock_vault`: command unlock_vault expected a value for key "
       "password but the IPC call used a bytes payload"},
      {"a payload that is not an object has no members",
       [] { return read_as<std::string>("unlock_vault", "password", Payload("[1]")); },
       "invalid args `password` for command `unlock_vault`: command unlock_vault missing required key password"},
      {"integer for a boolean",
       [] { return read_as<bool>("set_tray_state", "unread", Payload(R"({"unread":1})")); },
       "invalid args `unread` for command `set_tray_state`: invalid type: integer `1`, expected a boolean"},
      {"null for required text",
       [] { return read_as<std::string>("send_message", "text", Payload(R"({"text":null})")); },
       "invalid args `text` for command `send_message`: invalid type: null, expected a string"},
      {"boolean for text",
       [] { return read_as<std::string>("find_user", "username", Payload(R"({"username":false})")); },
       "invalid args `username` for command `find_user`: invalid type: boolean `false`, expected a string"},
      {"float for u32",
       [] { return read_as<uint32_t>("switch_identity", "index", Payload(R"({"index":1.5})")); },
       "invalid args `index` for command `switch_identity`: invalid type: floating point `1.5`, expected u32"},
      {"exponent is a float even when integral",
       [] { return read_as<uint32_t>("switch_identity", "index", Payload(R"({"index":1e0})")); },
       "invalid args `index` for command `switch_identity`: invalid type: floating point `1.0`, expected u32"},
      {"string for u32",
       [] { return read_as<uint32_t>("switch_identity", "index", Payload(R"({"index":"1"})")); },
       "invalid args `index` for command `switch_identity`: invalid type: string \"1\", expected u32"},
      {"quotes in the value met are escaped",
       [] { return read_as<uint32_t>("switch_identity", "index", Payload(R"({"index":"a\"b"})")); },
       "invalid args `index` for command `switch_identity`: invalid type: string \"a\\\"b\", expected u32"},
      {"array for text",
       [] { return read_as<std::string>("find_user", "username", Payload(R"({"username":[]})")); },
       "invalid args `username` for command `find_user`: invalid type: sequence, expected a string"},
      {"object for text",
       [] { return read_as<std::string>("find_user", "username", Payload(R"({"username":{}})")); },
       "invalid args `username` for command `find_user`: invalid type: map, expected a string"},
      {"negative u32",
       [] { return read_as<uint32_t>("switch_identity", "index", Payload(R"({"index":-1})")); },
       "invalid args `index` for command `switch_identity`: invalid value: integer `-1`, expected u32"},
      {"u32 one past its range",
       [] { return read_as<uint32_t>("create_role", "permissions", Payload(R"({"permissions":4294967296})")); },
       "invalid args `permissions` for command `create_role`: invalid value: integer `4294967296`, expected u32"},
      {"integer past u64",
       [] {
         // 2^64, one more than a uint64_t holds. It is still reported as an integer with all its
         // digits, not as a floating point number or a JSON syntax error.
         return read_as<uint64_t>("create_invite", "expiresAtMs", Payload(R"({"expiresAtMs":18446744073709551616})"));
       },
       "invalid args `expiresAtMs` for command `create_invite`: invalid value: integer `18446744073709551616`, "
       "expected u64"},
      {"a key given twice",
       [] { return read_as<std::string>("unlock_vault", "password", Payload(R"({"password":"a","password":"b"})")); },
       "invalid args `password` for command `unlock_vault`: duplicate field `password`"},
      {"snake_case is not the key",
       [] { return read_as<std::string>("sign_in", "accountName", Payload(R"({"account_name":"a"})")); },
       "invalid args `accountName` for command `sign_in`: command sign_in missing required key accountName"},
      {"a list element that is negative",
       [] {
         return read_as<std::vector<uint32_t>>("start_device_link", "identities", Payload(R"({"identities":[-1]})"));
       },
       "invalid args `identities` for command `start_device_link`: invalid value: integer `-1`, expected u32"},
      {"a list given as an object",
       [] {
         // The member's value 1 is no string either, but the container is judged first, so the
         // error speaks of the map and the sequence it should have been.
         return read_as<std::vector<std::string>>("add_to_group", "members", Payload(R"({"members":{"a":1}})"));
       },
       "invalid args `members` for command `add_to_group`: invalid type: map, expected a sequence"},
      {"a marker's negative wall time",
       [] {
         // The bad number sits inside a stamp inside a marker inside a list, yet the prefix names
         // only the argument, `markers`, and the rest names neither wallMs nor the path to it.
         return read_as<std::vector<ReadMarkerDto>>(
             "room_summaries", "markers",
             Payload(R"({"markers":[{"roomId":"r","sent":{"wallMs":-1,"counter":0,"device":"d"}}]})"));
       },
       "invalid args `markers` for command `room_summaries`: invalid value: integer `-1`, expected u64"},
      {"a stamp of two elements",
       [] {
         // As an array, a record is read by position: 1 and 2 would do as wallMs and counter, and
         // the device is absent. A short array is reported by its length, with the count the
         // struct needs.
         return read_as<std::vector<ReadMarkerDto>>("room_summaries", "markers",
                                                    Payload(R"({"markers":[{"roomId":"r","sent":[1,2]}]})"));
       },
       "invalid args `markers` for command `room_summaries`: invalid length 2, expected struct StampDto with 3 "
       "elements"},
      {"a stamp of four elements",
       [] {
         // Here the marker is an array too. A surplus element is an error, worded without the
         // struct's name, while a surplus member of an object is ignored, as ValuesRead shows.
         return read_as<std::vector<ReadMarkerDto>>("room_summaries", "markers",
                                                    Payload(R"({"markers":[["r",[1,2,"d",4]]]})"));
       },
       "invalid args `markers` for command `room_summaries`: invalid length 4, expected fewer elements in array"},
      {"a marker without its stamp",
       [] {
         return read_as<std::vector<ReadMarkerDto>>("room_summaries", "markers", Payload(R"({"markers":[{"roomId":"r"}]})"));
       },
       "invalid args `markers` for command `room_summaries`: missing field `sent`"},
      {"a marker given as text",
       [] { return read_as<std::vector<ReadMarkerDto>>("room_summaries", "markers", Payload(R"({"markers":["r"]})")); },
       "invalid args `markers` for command `room_summaries`: invalid type: string \"r\", expected struct "
       "ReadMarkerDto"},
      {"a record member given twice",
       [] {
         // Neither value wins when a member is repeated. The prefix names the argument and the
         // ending names the repeated member, so the two names differ here.
         return read_as<EmojiPickDto>("react_with_emoji", "emoji",
                                      Payload(R"({"emoji":{"server":"s","server":"t","shortcode":"x"}})"));
       },
       "invalid args `emoji` for command `react_with_emoji`: duplicate field `server`"},
      {"content without emoji",
       [] {
         // gif is absent here as well, but it is optional, so the error is about emoji. The empty
         // attachments list counts as present.
         return read_as<NewContentDto>("send_content", "content",
                                       Payload(R"({"content":{"text":"hi","attachments":[]}})"));
       },
       "invalid args `content` for command `send_content`: missing field `emoji`"},
      {"content of three elements",
       [] { return read_as<NewContentDto>("send_content", "content", Payload(R"({"content":["hi",null,[]]})")); },
       "invalid args `content` for command `send_content`: invalid length 3, expected struct NewContentDto with 4 "
       "elements"},
      {"a GIF without its height",
       [] {
         // An optional member may be left out or null, but once it is an object it must be
         // complete: a GIF with no height isn't taken for no GIF.
         return read_as<NewContentDto>(
             "send_content", "content",
             Payload(R"({"content":{"text":"","gif":{"id":"g","preview":"p","media":"m","width":1},"attachments":[],"emoji":[]}})"));
       },
       "invalid args `content` for command `send_content`: missing field `height`"},
      {"a GIF as a short array",
       [] { return read_as<dto::GifDto>("gif_media", "gif", Payload(R"({"gif":["g","p","m",1]})")); },
       "invalid args `gif` for command `gif_media`: invalid length 4, expected struct GifDto with 5 elements"},
      {"an emoji pick of one element",
       [] { return read_as<EmojiPickDto>("react_with_emoji", "emoji", Payload(R"({"emoji":["s"]})")); },
       "invalid args `emoji` for command `react_with_emoji`: invalid length 1, expected struct EmojiPickDto with 2 "
       "elements"},
      {"a level with a capital",
       [] {
         // Variant names match by exact letter case. Two variants are listed with "or", while
         // three, as for the channel kinds below, follow "one of".
         return read_as<AnnouncementLevelDto>("admin_set_announcement", "level", Payload(R"({"level":"Info"})"));
       },
       "invalid args `level` for command `admin_set_announcement`: unknown variant `Info`, expected `info` or "
       "`warning`"},
      {"a channel kind not among three",
       [] { return read_as<ChannelKindDto>("create_channel", "kind", Payload(R"({"kind":"video"})")); },
       "invalid args `kind` for command `create_channel`: unknown variant `video`, expected one of `text`, `voice`, "
       "`screen`"},
      {"a channel kind object with a value",
       [] { return read_as<ChannelKindDto>("create_channel", "kind", Payload(R"({"kind":{"voice":1}})")); },
       "invalid args `kind` for command `create_channel`: invalid type: integer `1`, expected unit variant"},
      {"a channel kind object of two members",
       [] {
         // A variant may also be written as an object with its name as the one key and null as the
         // value. Both values are null here, so the number of members is the only thing wrong.
         return read_as<ChannelKindDto>("create_channel", "kind", Payload(R"({"kind":{"voice":null,"text":null}})"));
       },
       "invalid args `kind` for command `create_channel`: invalid value: map, expected map with a single key"},
      {"a channel kind as a number",
       [] { return read_as<ChannelKindDto>("create_channel", "kind", Payload(R"({"kind":0})")); },
       "invalid args `kind` for command `create_channel`: invalid type: integer `0`, expected string or map"},
      {"text that is not JSON",
       [] { return read_as<std::string>("unlock_vault", "password", Payload("{")); },
       "invalid args `password` for command `unlock_vault`: "},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string got = c.run();
    // A trailing space marks a row whose ending is left open. rfind from position 0 can match only
    // at the start of the string, so a result of 0 means that the prefix is there.
    if (c.want.back() == ' ') {
      // The parser's own wording follows the prefix.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      EXPECT_GT(got.size(), c.want.size());
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Each block reads several keys of one payload through one reader, so reading a key must leave the
// others readable.
TEST(ArgReader, ValuesRead) {
  {
    Payload p(R"({"replyTo":null,"room":"r","extra":{"deep":[1,2]}})");
    ArgReader r("send_message", p);
    // The outer result tells whether the read worked, the inner optional whether there is a value.
    // Here null gives a success that holds nothing.
    auto reply = r.get<std::optional<std::string>>("replyTo");
    ASSERT_TRUE(reply.has_value());
    EXPECT_FALSE(reply->has_value());
    // An optional type also makes an absent key a success, where the same absence is an error for
    // the bool in ErrorTexts.
    auto absent = r.get<std::optional<std::string>>("other");
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
    auto room = r.get<std::string>("room");
    ASSERT_TRUE(room.has_value());
    EXPECT_EQ(*room, "r");
  }
  {
    // Edges of the unsigned types: big is 2^64 - 1, the last value that fits, and -0 is read as 0
    // although -1 is refused.
    Payload p(R"({"identities":[0,2],"big":18446744073709551615,"zero":-0})");
    ArgReader r("start_device_link", p);
    EXPECT_EQ(r.get<std::vector<uint32_t>>("identities").value(), (std::vector<uint32_t>{0, 2}));
    EXPECT_EQ(r.get<uint64_t>("big").value(), UINT64_MAX);
    EXPECT_EQ(r.get<uint32_t>("zero").value(), 0u);
  }
  {
    // Objects and arrays read alike; extra members are ignored at any depth.
    Payload p(R"({"a":{"roomId":"r1","sent":{"wallMs":5,"counter":2,"device":"d","x":1},"y":[]},"b":["r2",[6,3,"e"]]})");
    ArgReader r("room_summaries", p);
    auto a = r.get<ReadMarkerDto>("a");
    // The streamed error() is evaluated only if the assertion fails, so it isn't called on a
    // result that holds a value.
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_EQ(a->room_id, "r1");
    EXPECT_EQ(a->sent.wall_ms, 5u);
    EXPECT_EQ(a->sent.counter, 2u);
    EXPECT_EQ(a->sent.device, "d");
    auto b = r.get<ReadMarkerDto>("b");
    ASSERT_TRUE(b.has_value()) << b.error();
    EXPECT_EQ(b->room_id, "r2");
    EXPECT_EQ(b->sent.wall_ms, 6u);
  }
  {
    Payload p(R"({"c1":{"text":"","gif":null,"attachments":["u"],"emoji":[["s","x"]]},"c2":{"text":"t","attachments":[],"emoji":[]}})");
    // c1 gives gif as null and c2 leaves it out; both must end up without a GIF. c1 is an object
    // while its emoji pick is an array, so the two forms can be mixed.
    ArgReader r("send_content", p);
    auto c1 = r.get<NewContentDto>("c1");
    ASSERT_TRUE(c1.has_value()) << c1.error();
    EXPECT_FALSE(c1->gif.has_value());
    ASSERT_EQ(c1->emoji.size(), 1u);
    EXPECT_EQ(c1->emoji[0].shortcode, "x");
    auto c2 = r.get<NewContentDto>("c2");
    ASSERT_TRUE(c2.has_value()) << c2.error();
    EXPECT_FALSE(c2->gif.has_value());
  }
  {
    Payload p(R"({"a":"warning","b":{"screen":null}})");
    ArgReader r("x_y", p);
    EXPECT_EQ(r.get<AnnouncementLevelDto>("a").value(), AnnouncementLevelDto::kWarning);
    EXPECT_EQ(r.get<ChannelKindDto>("b").value(), ChannelKindDto::kScreen);
  }
}

}  // namespace
}  // namespace orv::desktop::bridge
