// The structured arguments (the records and enumerations a command takes),
// each case read twice: on its own by the argument reader, and through the
// bridge's invoke, where a refusal must come back before the
// command takes the engine: with no engine configured the answer is the
// refusal and not not_configured, and with one it is the refusal and not
// the command's engine answer.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "desktop/bridge/bridge.h"
#include "desktop/commands/args/reader.h"
#include "desktop/commands/config/config_commands.h"
#include "desktop/dto/admin.h"
#include "desktop/dto/content.h"
#include "desktop/dto/rooms.h"
#include "desktop/dto/servers.h"
#include "desktop/json/writer.h"
#include "desktop/state/testing/state_fixture.h"

namespace orv::desktop {
namespace {

using bridge::ArgReader;
using bridge::Payload;
using desktop::testing::config_for;
using desktop::testing::kIdA;
using desktop::testing::kUrlA;
using desktop::testing::StateWorld;

// Compared with the reply byte for byte, so member order, spacing and the explicit null field all
// count.
const std::string kNotConfigured =
    R"({"code":2001,"kind":"not_configured","message":"no relay is configured yet","field":null})";
const std::string kInternal = R"({"code":14,"kind":"internal","message":"internal error","field":null})";

// Each reader renders what it read, so a row can say what it expects.
using Read = std::function<std::string(ArgReader&)>;

// T cannot be deduced from a lambda passed as a std::function, so callers name it explicitly. A
// refusal is returned without a mark of its own; it begins with "invalid args", so it cannot be
// mistaken for an "ok " outcome.
template <typename T>
std::string outcome(const Result<T, std::string>& r, const std::function<std::string(const T&)>& render) {
  return r ? "ok " + render(*r) : r.error();
}

// Lists are rendered as counts and the GIF as its id, so a row checks that the nested records were
// read but not every value in them.
const Read kContent = [](ArgReader& a) {
  return outcome<dto::NewContentDto>(a.get<dto::NewContentDto>("content"), [](const dto::NewContentDto& c) {
    return "text=" + c.text + " gif=" + (c.gif ? c.gif->id : "none") +
           " attachments=" + std::to_string(c.attachments.size()) + " emoji=" + std::to_string(c.emoji.size());
  });
};
// Server and shortcode stand in a fixed order around the slash, so an array form read in the wrong
// order would show as party/s1.
const Read kPick = [](ArgReader& a) {
  return outcome<dto::EmojiPickDto>(a.get<dto::EmojiPickDto>("emoji"),
                                    [](const dto::EmojiPickDto& p) { return p.server + "/" + p.shortcode; });
};
// Shows the id and both dimensions; preview and media must be present for the read to succeed, but
// their values are not compared.
const Read kGif = [](ArgReader& a) {
  return outcome<dto::GifDto>(a.get<dto::GifDto>("gif"), [](const dto::GifDto& g) {
    return g.id + " " + std::to_string(g.width) + "x" + std::to_string(g.height);
  });
};
// The number is the position of the matched name in the enumeration's name list, because the
// reader casts that index to the enumerator: text 0, voice 1, screen 2.
const Read kKind = [](ArgReader& a) {
  return outcome<dto::ChannelKindDto>(a.get<dto::ChannelKindDto>("kind"), [](const dto::ChannelKindDto& k) {
    return std::to_string(static_cast<int>(k));
  });
};
// The same index rendering as for the channel kind: info is 0 and warning is 1.
const Read kLevel = [](ArgReader& a) {
  return outcome<dto::AnnouncementLevelDto>(a.get<dto::AnnouncementLevelDto>("level"), [](const dto::AnnouncementLevelDto& l) {
    return std::to_string(static_cast<int>(l));
  });
};
// Renders the count, then room@wallMs for each marker in input order, as in "2 a@5 b@7". The
// stamp's counter and device are read but not shown.
const Read kMarkers = [](ArgReader& a) {
  return outcome<std::vector<dto::ReadMarkerDto>>(a.get<std::vector<dto::ReadMarkerDto>>("markers"), [](const std::vector<dto::ReadMarkerDto>& m) {
    std::string out = std::to_string(m.size());
    for (const auto& one : m) out += " " + one.room_id + "@" + std::to_string(one.sent.wall_ms);
    return out;
  });
};

// The payload of each command with its record argument spliced in; the
// other arguments are valid, so only the record decides.
std::string send_content(const std::string& content) { return R"({"room":"r","content":)" + content + "}"; }
// The argument is spliced in as raw JSON, so a caller passes a whole value, and a string value
// must bring its own quotes.
std::string react(const std::string& emoji) { return R"({"room":"r","message":"m","emoji":)" + emoji + "}"; }
std::string gif_media(const std::string& gif) { return R"({"gif":)" + gif + R"(,"preview":true})"; }
std::string create_channel(const std::string& kind) {
  return R"({"server":"s","name":"n","kind":)" + kind + R"(,"isPrivate":false})";
}
std::string set_announcement(const std::string& level) { return R"({"text":"t","level":)" + level + "}"; }
std::string summaries(const std::string& markers) { return R"({"markers":)" + markers + "}"; }

// Holds all five members, so it reads on its own, nested inside content, and as the body of the
// bytes row.
const std::string kGifOk = R"({"id":"g1","preview":"/p","media":"/m","width":320,"height":240})";
// The width is inserted as number text and not as an integer, which lets spellings such as 3e2, -1
// and 4294967296 reach the reader unchanged.
std::string gif_with_width(const std::string& width) {
  return R"({"id":"g1","preview":"/p","media":"/m","width":)" + width + R"(,"height":240})";
}

// Payload can only be moved, so a Case can only be moved too, and rows are built from temporaries.
struct Case {
  const char* why;
  const char* command;
  Payload payload;
  Read read;
  // "ok <what was read>", or the whole refusal text.
  std::string want;
};

// Spelled out here and not taken from ArgReader, so a change to the reader's wording fails the
// rows.
std::string prefix(const std::string& key, const std::string& command) {
  return "invalid args `" + key + "` for command `" + command + "`: ";
}

// Rows are grouped by command. The label in `why` is more than a trace text: after_read compares
// it with "no markers", so renaming that row changes the answer expected of it.
std::vector<Case> cases() {
  std::vector<Case> c;
  const std::string content = prefix("content", "send_content");
  c.push_back({"gif missing: no GIF", "send_content",
               Payload(send_content(R"({"text":"hi","attachments":[],"emoji":[]})")), kContent,
               "ok text=hi gif=none attachments=0 emoji=0"});
  c.push_back({"gif null: no GIF", "send_content",
               Payload(send_content(R"({"text":"hi","gif":null,"attachments":["u1"],"emoji":[]})")), kContent,
               "ok text=hi gif=none attachments=1 emoji=0"});
  c.push_back({"a GIF inside content", "send_content",
               Payload(send_content(R"({"text":"","gif":)" + kGifOk + R"(,"attachments":[],"emoji":[]})")), kContent,
               "ok text= gif=g1 attachments=0 emoji=0"});
  // Only optional members may be absent. An empty list still has to be written out, and the first
  // required member not seen is the one named.
  c.push_back({"emoji missing though the text names none", "send_content",
               Payload(send_content(R"({"text":"plain","attachments":[]})")), kContent,
               content + "missing field `emoji`"});
  c.push_back({"attachments missing", "send_content", Payload(send_content(R"({"text":"plain","emoji":[]})")),
               kContent, content + "missing field `attachments`"});
  // The values stand in declared order: text, gif, attachments, emoji. The one pick inside the
  // emoji list is itself in array form, so this row also covers a record nested in a record.
  c.push_back({"content as an array of four, gif null", "send_content",
               Payload(send_content(R"(["hi",null,[],[["s","x"]]])")), kContent,
               "ok text=hi gif=none attachments=0 emoji=1"});
  c.push_back({"content given as a JSON string", "send_content", Payload(send_content(R"("hi")")), kContent,
               content + "invalid type: string \"hi\", expected struct NewContentDto"});
  // The second `text` is refused when it is met, before attachments and emoji are looked at.
  c.push_back({"content member given twice", "send_content",
               Payload(send_content(R"({"text":"a","text":"b","attachments":[],"emoji":[]})")), kContent,
               content + "duplicate field `text`"});

  const std::string emoji = prefix("emoji", "react_with_emoji");
  c.push_back({"an extra member is ignored", "react_with_emoji",
               Payload(react(R"({"server":"s1","shortcode":"party","name":"Party"})")), kPick, "ok s1/party"});
  c.push_back({"a two-element array reads as the object", "react_with_emoji", Payload(react(R"(["s1","party"])")),
               kPick, "ok s1/party"});
  // Both declared members are read first and the surplus is noticed afterwards, hence "fewer
  // elements" and not the text used for an array that is too short.
  c.push_back({"a three-element array is refused", "react_with_emoji",
               Payload(react(R"(["s1","party","x"])")), kPick,
               emoji + "invalid length 3, expected fewer elements in array"});
  c.push_back({"a pick member given twice", "react_with_emoji",
               Payload(react(R"({"server":"s1","shortcode":"a","server":"s2"})")), kPick,
               emoji + "duplicate field `server`"});
  // Shows that the reader checks shape alone; the text comes back unchanged for the command to
  // judge.
  c.push_back({"a server that is no id passes the reader", "react_with_emoji",
               Payload(react(R"({"server":"not hex","shortcode":"a"})")), kPick, "ok not hex/a"});

  const std::string gif = prefix("gif", "gif_media");
  c.push_back({"a whole GIF", "gif_media", Payload(gif_media(kGifOk)), kGif, "ok g1 320x240"});
  // 4294967295 is 2^32 - 1, the last value a uint32_t holds; the row with 4294967296 is its other
  // side.
  c.push_back({"the largest width", "gif_media", Payload(gif_media(gif_with_width("4294967295"))), kGif,
               "ok g1 4294967295x240"});
  // Written as an integer, so the type is accepted and the value refused: "invalid value", where
  // 1.5 gives "invalid type".
  c.push_back({"a negative width", "gif_media", Payload(gif_media(gif_with_width("-1"))), kGif,
               gif + "invalid value: integer `-1`, expected u32"});
  c.push_back({"a fractional width", "gif_media", Payload(gif_media(gif_with_width("1.5"))), kGif,
               gif + "invalid type: floating point `1.5`, expected u32"});
  // The spelling decides and not the value: 3e2 equals 300 but has an exponent, so it is a
  // floating point number and is reported as 300.0.
  c.push_back({"an integral width with an exponent", "gif_media", Payload(gif_media(gif_with_width("3e2"))), kGif,
               gif + "invalid type: floating point `300.0`, expected u32"});
  c.push_back({"a width past u32", "gif_media", Payload(gif_media(gif_with_width("4294967296"))), kGif,
               gif + "invalid value: integer `4294967296`, expected u32"});
  c.push_back({"a GIF as a text", "gif_media", Payload(gif_media(R"("/m")")), kGif,
               gif + "invalid type: string \"/m\", expected struct GifDto"});

  const std::string kind = prefix("kind", "create_channel");
  c.push_back({"screen is kind 2", "create_channel", Payload(create_channel(R"("screen")")), kKind, "ok 2"});
  c.push_back({"the one-member object form", "create_channel", Payload(create_channel(R"({"voice":null})")), kKind,
               "ok 1"});
  // Three names are listed after "one of"; the two-name enumeration below is worded with "or"
  // instead.
  c.push_back({"Voice with a capital", "create_channel", Payload(create_channel(R"("Voice")")), kKind,
               kind + "unknown variant `Voice`, expected one of `text`, `voice`, `screen`"});

  const std::string level = prefix("level", "admin_set_announcement");
  c.push_back({"warning is level 1", "admin_set_announcement", Payload(set_announcement(R"("warning")")), kLevel,
               "ok 1"});
  c.push_back({"Info with a capital", "admin_set_announcement", Payload(set_announcement(R"("Info")")), kLevel,
               level + "unknown variant `Info`, expected `info` or `warning`"});

  const std::string markers = prefix("markers", "room_summaries");
  // The first marker is an object holding an object stamp, the second an array holding an array
  // stamp, where [7,1,"d"] gives wallMs 7, counter 1 and device d.
  c.push_back({"markers as objects and arrays", "room_summaries",
               Payload(summaries(R"([{"roomId":"a","sent":{"wallMs":5,"counter":0,"device":"d"}},["b",[7,1,"d"]]])")),
               kMarkers, "ok 2 a@5 b@7"});
  c.push_back({"no markers", "room_summaries", Payload(summaries("[]")), kMarkers, "ok 0"});
  // The first marker is good and the second is the number 5. The refusal describes the bad element
  // without its position, and the whole argument fails.
  c.push_back({"a marker of the wrong type", "room_summaries",
               Payload(summaries(R"([{"roomId":"a","sent":[5,0,"d"]},5])")), kMarkers,
               markers + "invalid type: integer `5`, expected struct ReadMarkerDto"});

  // The body would parse as JSON, but a bytes payload is refused before any parsing.
  c.push_back({"a bytes payload", "gif_media", Payload::raw_bytes(as_bytes(std::string_view(kGifOk))), kGif,
               gif + "command gif_media expected a value for key gif but the IPC call used a bytes payload"});
  // A missing argument has its own wording that names the command, unlike "missing field", which
  // is for a member inside a record.
  c.push_back({"the record's key missing", "react_with_emoji", Payload(R"({"room":"r","message":"m"})"), kPick,
               emoji + "command react_with_emoji missing required key emoji"});
  c.push_back({"the level's key missing", "admin_set_announcement", Payload(R"({"text":"t"})"), kLevel,
               level + "command admin_set_announcement missing required key level"});
  return c;
}

const std::string kInvalidRoom = R"({"code":7,"kind":"invalid_input","message":"invalid room","field":null})";
const std::string kInvalidServer = R"({"code":7,"kind":"invalid_input","message":"invalid server","field":null})";
const std::string kLocked = R"({"code":3,"kind":"locked","message":"the vault is locked","field":null})";
const std::string kInvalidGif = R"({"code":7,"kind":"invalid_input","message":"invalid gif","field":null})";
const std::string kNoVault = R"({"code":1,"kind":"no_vault","message":"no account exists on this device","field":null})";

// What a command answers once its record is read. The message commands
// and the summaries check their room ids before the engine ("r" is none),
// create_channel its server id;
// the rest meet the engine: not configured without one; with one, a GIF
// whose media is no relay path is refused, the built commands find no
// account on this device and the others' engine work answers internal.
std::string after_read(const Case& k, bool configured) {
  // Held as a string_view so that == compares the text and not the pointers. The branches above
  // the `configured` test give the same answer in both worlds.
  const std::string_view command = k.command;
  if (command == "send_content" || command == "react_with_emoji" || command == "edit_message_with_emoji") {
    return kInvalidRoom;
  }
  // An empty list has no room id to refuse, so that row alone goes on to the engine.
  if (command == "room_summaries" && std::string_view(k.why) != "no markers") return kInvalidRoom;
  if (command == "create_channel") return kInvalidServer;
  if (!configured) return kNotConfigured;
  if (command == "room_summaries") return kLocked;
  if (command == "gif_media") return kInvalidGif;
  if (command == "admin_set_announcement") return kNoVault;
  return kInternal;
}

// A refusal crosses the bridge as a JSON string, so its inner quotes arrive escaped: string "hi"
// becomes string \"hi\" within the outer quotes.
std::string json_text(const std::string& text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

// A bridge over a desktop state, with or without a configured engine. The
// pool is declared after what its tasks touch, so it joins them first.
struct World {
  // The body runs once all members are built, so the config is saved into a state the bridge
  // already holds. EXPECT is used because a gtest ASSERT returns from its function, which a
  // constructor does not allow.
  explicit World(bool configured) {
    if (configured) {
      EXPECT_TRUE(save_config(*w.state, config_for(kUrlA, kIdA)).has_value());
    }
  }
  StateWorld w;
  std::shared_ptr<conc::TaskPool> tasks = std::make_shared<conc::TaskPool>(conc::TaskPool::Options{2, 0});
  // Members are initialised in declaration order, and this one takes both w.state and tasks, so it
  // has to stay below them.
  bridge::Bridge bridge{w.state, tasks, nullptr, nullptr, nullptr};
  std::string call(const char* command, const Payload& payload) {
    // invoke consumes its payload and Payload has no copy, so an equal one is built here. The
    // bytes flag has to be carried over, or the bytes row would be parsed as JSON.
    Payload copy = payload.is_bytes() ? Payload::raw_bytes(as_bytes(payload.text())) : Payload(payload.text());
    const bridge::Reply r = bridge.invoke(command, std::move(copy));
    return (r.resolved ? "ok " : "err ") + r.json;
  }
};

TEST(StructuredArgs, ReadOrRefusedBeforeTheEngine) {
  World bare(false);
  World configured(true);
  // Without an engine here the configured answers would all be wrong for the same reason, so the
  // test stops at once.
  ASSERT_TRUE(configured.w.engine());
  for (const Case& k : cases()) {
    SCOPED_TRACE(k.why);
    {
      // The reader borrows the row's payload and wipes only its own parsed tree when the scope
      // ends, so the payload is still whole for the two calls below.
      ArgReader reader(k.command, k.payload);
      EXPECT_EQ(k.read(reader), k.want);
    }
    // rfind from position 0 is a starts-with test.
    const bool read = k.want.rfind("ok ", 0) == 0;
    // "err " is expected even for rows that read well, because the command then fails on a later
    // check. The text after it tells whether the reader or the command answered.
    EXPECT_EQ(bare.call(k.command, k.payload), "err " + (read ? after_read(k, false) : json_text(k.want)));
    EXPECT_EQ(configured.call(k.command, k.payload), "err " + (read ? after_read(k, true) : json_text(k.want)));
  }
}

}  // namespace
}  // namespace orv::desktop
