// The message and content commands between two real desktops on the test
// relay over 127.0.0.1: JSON in through the command bridge, the page's
// answers and errors out, and what each side's room then shows.
#include "desktop/commands/rooms/messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/body.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/limits.h"
#include "core/engine/state/rooms/rooms.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the desks and expected errors
using records::Id16;
using records::Key32;

std::string invalid(std::string_view field) {
  return R"({"code":7,"kind":"invalid_input","message":"invalid )" + std::string(field) + R"(","field":null})";
}
std::string q(std::string_view s) { return json_string(s); }

// Registry: one stand-in server whose custom emoji are named by the test.
class Registry final : public engine::ServerRooms {
 public:
  Result<std::optional<std::vector<engine::ServerEmojiEntry>>, records::EngineError> registry(
      engine::UnlockedSession&, const Id16& s) override {
    if (s != server) return std::optional<std::vector<engine::ServerEmojiEntry>>();
    return std::optional<std::vector<engine::ServerEmojiEntry>>(entries);
  }
  Result<std::vector<engine::ServerListEntry>, records::EngineError> server_list(engine::UnlockedSession&) override {
    return std::vector<engine::ServerListEntry>{};
  }
  Result<engine::ServerView, records::EngineError> server_view(engine::UnlockedSession&, const Id16&) override {
    return Err(records::EngineError::invalid_input("server"));
  }
  void add(std::string name) {
    engine::ServerEmojiEntry e;
    e.id.fill(static_cast<uint8_t>(entries.size() + 1));
    e.entry.shortcode = std::move(name);
    entries.push_back(std::move(e));
  }
  Id16 server = [] {
    Id16 s{};
    s.fill(0x5e);
    return s;
  }();
  std::vector<engine::ServerEmojiEntry> entries;
};

std::string pick(const Registry& r, std::string_view shortcode) {
  return R"({"server":")" + records::hex16_string(r.server) + R"(","shortcode":)" + q(shortcode) + "}";
}

// Pair: Alice and Bob, friends on one test relay, each on a desktop of
// their own.
struct Pair {
  Pair() {
    test_relay::Options o;
    o.clock = &clock;
    auto started = test_relay::TestRelay::start(std::move(o));
    if (!started) {
      ADD_FAILURE() << started.error();
      std::abort();
    }
    relay = std::move(started).value();
    const auto id = relay->relay_id();
    const std::string config = R"({"config":{"relayUrl":")" + relay->base_url() + R"(","relayId":")" +
                               hex_encode(ByteView(id.data(), id.size())) +
                               R"(","sfu":null,"autoCheckUpdates":true}})";
    for (Desk* d : {&alice, &bob}) EXPECT_EQ(d->call("save_config", config), "ok null");
    alice_hex = AdminWorld::sign_up(alice, "alice", "Alice_1");
    bob_hex = AdminWorld::sign_up(bob, "bob", "Bob_1");
    EXPECT_EQ(alice.call("send_friend_request", R"({"username":"bob_1"})").rfind("ok ", 0), 0u);
    pass(bob);
    EXPECT_EQ(bob.call("accept_friend_request", R"({"identity":")" + alice_hex + R"("})").rfind("ok ", 0), 0u);
    pass(alice);
    room_hex = unquote(alice.call("dm_room", R"({"friend":")" + bob_hex + R"("})"));
    room = *records::parse_hex16(room_hex);
    alice.w.engine()->set_server_rooms(registry);
  }

  static std::string unquote(const std::string& reply) {
    EXPECT_EQ(reply.rfind("ok \"", 0), 0u) << reply;
    return reply.size() > 5 ? reply.substr(4, reply.size() - 5) : std::string();
  }
  static void pass(Desk& d) {
    auto r = engine::process_inbox(*d.w.engine());
    ASSERT_TRUE(r) << r.error().display();
  }
  static std::vector<engine::RoomMessage> shown(Desk& d, const Id16& room) {
    auto r = engine::load_room_messages(*d.w.engine(), room);
    EXPECT_TRUE(r);
    return r ? std::move(r).value() : std::vector<engine::RoomMessage>{};
  }
  static std::optional<engine::RoomMessage> find(const std::vector<engine::RoomMessage>& list,
                                                 const std::string& id_hex) {
    for (const auto& m : list) {
      if (records::hex16_string(m.id) == id_hex) return m;
    }
    return std::nullopt;
  }
  // ops is Alice's stored operations of the room, oldest stamp first.
  std::vector<records::RoomOp> ops() {
    auto e = alice.w.engine();
    engine::SessionGuard g = e->lock_session();
    auto list = (*e->unlocked_session(g))->identity().store->ops_for_room<records::RoomOp>(room);
    EXPECT_TRUE(list);
    std::vector<records::RoomOp> out = list ? std::move(*list) : std::vector<records::RoomOp>{};
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.stamp < b.stamp; });
    return out;
  }

  std::string send(Desk& d, std::string_view text, std::string reply = "null") {
    return d.call("send_message", R"({"room":")" + room_hex + R"(","text":)" + q(text) + R"(,"replyTo":)" + reply + "}");
  }
  std::string on(Desk& d, std::string_view command, const std::string& message, std::string extra = "") {
    return d.call(command, R"({"room":")" + room_hex + R"(","message":")" + message + "\"" + extra + "}");
  }
  std::string content(const std::string& text, const std::string& attachments, const std::string& emoji,
                      const std::string& gif = "null") {
    return alice.call("send_content", R"({"room":")" + room_hex + R"(","content":{"text":)" + q(text) +
                                          R"(,"gif":)" + gif + R"(,"attachments":)" + attachments +
                                          R"(,"emoji":)" + emoji + R"(}})");
  }
  // upload puts a finished upload into Alice's desktop, as the file upload
  // leaves it, and answers its id.
  std::string upload(const std::string& name) {
    Attachment a;
    a.blob.id.fill(0x42);
    a.blob.size = 77;
    a.name = name;
    a.size = 60;
    a.media_type = "text/plain";
    auto id = new_upload_id(*alice.w.state, upload_generation(*alice.w.state), std::move(a));
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }

  TestClock clock{SystemClock::instance().now_unix_ms()};
  std::unique_ptr<test_relay::TestRelay> relay;
  Desk alice;
  Desk bob;
  std::string alice_hex, bob_hex, room_hex;
  Id16 room{};
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
};

TEST(MessageCommands, ErrorTableThroughTheCommandTable) {
  Pair p;
  const std::string ok_id = p.unquote(p.send(p.alice, "first"));
  const std::string bobs = p.unquote(p.send(p.bob, "bob's"));
  Pair::pass(p.alice);
  const std::string good = p.room_hex;
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Every command refuses a malformed room first, whatever else is wrong.
  const std::vector<std::string> bad_rooms = {good.substr(1), good + "0", " " + good, good + " "};
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {"send_message", R"(,"text":"x","replyTo":"zz")"},
      {"edit_message", R"(,"message":"zz","text":"x")"},
      {"delete_message", R"(,"message":"zz")"},
      {"react", R"(,"message":"zz","emoji":"x")"},
      {"unreact", R"(,"message":"zz","emoji":"x")"},
      {"pin", R"(,"message":"zz")"},
      {"unpin", R"(,"message":"zz")"},
      {"send_content", R"(,"content":{"text":"","attachments":["nope"],"emoji":[]},"replyTo":"zz")"},
      {"edit_message_with_emoji", R"(,"message":"zz","text":"x","emoji":[])"},
      {"react_with_emoji", R"(,"message":"zz","emoji":{"server":"zz","shortcode":"x"})"},
  };
  Desk bare;  // no relay configured
  for (const auto& [command, rest] : shapes) {
    SCOPED_TRACE(command);
    for (const std::string& bad : bad_rooms) {
      EXPECT_EQ(p.alice.call(command, R"({"room":)" + q(bad) + rest + "}"), "err " + invalid("room")) << bad;
    }
    EXPECT_EQ(bare.call(command, R"({"room":"12")" + rest + "}"), "err " + invalid("room"));
    // Well-formed ids with no engine: not_configured. The message slot is
    // refused as "message" before that.
    EXPECT_EQ(bare.call(command, R"({"room":")" + good + "\"" + rest + "}"),
              "err " + invalid("message"));
  }
  for (const std::string command : {"delete_message", "pin", "unpin"}) {
    EXPECT_EQ(bare.call(command, R"({"room":")" + good + R"(","message":")" + ok_id + R"("})"),
              "err " + kNotConfigured);
  }
  EXPECT_EQ(bare.call("send_message", R"({"room":")" + good + R"(","text":"x"})"), "err " + kNotConfigured);

  // replyTo: an empty or malformed one is "message"; null or left out is
  // no reply; a reply to a message not in the room is "message" too.
  EXPECT_EQ(p.send(p.alice, "x", q("")), "err " + invalid("message"));
  EXPECT_EQ(p.send(p.alice, "x", q(ok_id + "0")), "err " + invalid("message"));
  EXPECT_EQ(p.send(p.alice, "x", q(std::string(32, '7'))), "err " + invalid("message"));
  EXPECT_EQ(p.alice.call("send_message", R"({"room":")" + good + R"(","text":"no reply key"})").rfind("ok \"", 0), 0u);
  EXPECT_EQ(p.send(p.alice, "reply", q(bobs)).rfind("ok \"", 0), 0u);

  // Upper case names the same room.
  EXPECT_EQ(p.alice.call("send_message", R"({"room":")" + upper + R"(","text":"loud","replyTo":null})").rfind("ok \"", 0),
            0u);

  // The text limit, counted in bytes (the page refuses what passes it):
  // 8,186 in the rich body of 8,192, for a new message and an edit alike.
  static_assert(engine::rooms::kMaxTextBytes == 8186);
  const std::string longest(engine::rooms::kMaxTextBytes, 'a');
  const std::string over = "\xc3\xa9" + std::string(engine::rooms::kMaxTextBytes - 1, 'a');
  const std::string long_id = p.unquote(p.send(p.alice, longest));
  EXPECT_EQ(p.send(p.alice, longest + "a"), "err " + invalid("message"));
  EXPECT_EQ(p.send(p.alice, over), "err " + invalid("message"));
  EXPECT_EQ(p.on(p.alice, "edit_message", long_id, R"(,"text":")" + over + "\""), "err " + invalid("message"));
  EXPECT_EQ(p.on(p.alice, "edit_message", long_id, R"(,"text":")" + longest.substr(1) + "b\""), "ok null");

  // Reaction texts: 1 to 64 bytes, for react and unreact alike.
  for (const std::string command : {"react", "unreact"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(p.on(p.alice, command, ok_id, R"(,"emoji":"")"), "err " + invalid("message"));
    EXPECT_EQ(p.on(p.alice, command, ok_id, R"(,"emoji":")" + std::string(65, 'e') + "\""), "err " + invalid("message"));
    EXPECT_EQ(p.on(p.alice, command, ok_id, R"(,"emoji":")" + std::string(64, 'e') + "\""), "ok null");
  }

  // Another's message: not to be edited or deleted; pinned and reacted to.
  EXPECT_EQ(p.on(p.alice, "edit_message", bobs, R"(,"text":"mine now")"), "err " + invalid("message"));
  EXPECT_EQ(p.on(p.alice, "delete_message", bobs), "err " + invalid("message"));
  EXPECT_EQ(p.on(p.alice, "pin", bobs), "ok null");
  EXPECT_EQ(p.on(p.alice, "react", bobs, R"(,"emoji":"+1")"), "ok null");
  EXPECT_EQ(p.on(p.alice, "edit_message", std::string(32, '7'), R"(,"text":"x")"), "err " + invalid("message"));

  // Repeats that change nothing are still accepted.
  EXPECT_EQ(p.on(p.alice, "unreact", ok_id, R"(,"emoji":"never used")"), "ok null");
  EXPECT_EQ(p.on(p.alice, "pin", bobs), "ok null");
  EXPECT_EQ(p.on(p.alice, "delete_message", ok_id), "ok null");
  EXPECT_EQ(p.on(p.alice, "delete_message", ok_id), "ok null");

  // Locked: "the vault is locked" for every command.
  EXPECT_EQ(p.alice.call("lock_session"), "ok null");
  EXPECT_EQ(p.send(p.alice, "x"), "err " + kLocked);
  EXPECT_EQ(p.on(p.alice, "pin", bobs), "err " + kLocked);
  EXPECT_EQ(p.on(p.alice, "edit_message", bobs, R"(,"text":"x")"), "err " + kLocked);
  EXPECT_EQ(p.content("x", "[]", "[]"), "err " + kLocked);
}

TEST(MessageCommands, BothSidesReadTheIdSendReturnsAndOneRoom) {
  Pair p;
  EXPECT_EQ(p.unquote(p.bob.call("dm_room", R"({"friend":")" + p.alice_hex + R"("})")), p.room_hex);
  const std::string id = p.unquote(p.send(p.alice, "hello"));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id, records::hex16_string(*records::parse_hex16(id))) << "lower case";
  Pair::pass(p.bob);
  for (Desk* d : {&p.alice, &p.bob}) {
    const auto list = Pair::shown(*d, p.room);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(records::hex16_string(list[0].id), id);
    ASSERT_TRUE(list[0].content);
    EXPECT_EQ(list[0].content->text, "hello");
  }
  const std::string json = p.bob.call("room_messages", R"({"room":")" + p.room_hex + R"("})");
  EXPECT_NE(json.find(R"("id":")" + id + "\""), std::string::npos) << json;

  // An edit of one's own deleted message is accepted: edited, no content.
  EXPECT_EQ(p.on(p.alice, "delete_message", id), "ok null");
  EXPECT_EQ(p.on(p.alice, "edit_message", id, R"(,"text":"back?")"), "ok null");
  Pair::pass(p.bob);
  for (Desk* d : {&p.alice, &p.bob}) {
    const auto list = Pair::shown(*d, p.room);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].content);
    EXPECT_TRUE(list[0].edited);
  }
}

TEST(MessageCommands, EditsKeepFilesGifAndEmojiAndPicksReplaceByShortcode) {
  Pair p;
  for (const char* name : {"a", "b", "c", "d"}) p.registry->add(name);
  const std::string gif = R"({"id":"g1","preview":"not a relay path","media":"/v1/gif/m","width":3,"height":4})";
  const std::string file = p.upload("notes.txt");
  const std::string id = p.unquote(p.content("with :a: and :b:", "[" + q(file) + "]",
                                             "[" + pick(*p.registry, "a") + "," + pick(*p.registry, "b") + "]", gif));
  auto uses = [&](const std::string& which) {
    std::string out;
    const auto m = Pair::find(Pair::shown(p.alice, p.room), which);
    if (!m) return std::string("missing");
    for (const auto& u : m->emoji) out += u.shortcode + "#" + std::to_string(u.emoji.id[0]) + " ";
    return out;
  };
  EXPECT_EQ(uses(id), "a#1 b#2 ");

  EXPECT_EQ(p.on(p.alice, "edit_message", id, R"(,"text":"plain edit")"), "ok null");
  {
    const auto m = Pair::find(Pair::shown(p.alice, p.room), id);
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->content);
    EXPECT_TRUE(m->edited);
    EXPECT_EQ(m->content->text, "plain edit");
    ASSERT_EQ(m->content->attachments.size(), 1u);
    EXPECT_EQ(m->content->attachments[0].name, "notes.txt");
    ASSERT_TRUE(m->content->attachments[0].fetch);
    EXPECT_EQ(m->content->attachments[0].fetch->blob_size, 77u);
    ASSERT_TRUE(m->content->gif);
    EXPECT_EQ(m->content->gif->preview, "not a relay path");
  }
  EXPECT_EQ(uses(id), "a#1 b#2 ");

  // A pick of "a" replaces the old use of "a"; the picks come after the kept
  // ones, in pick order.
  EXPECT_EQ(p.on(p.alice, "edit_message_with_emoji", id,
                 R"(,"text":"again","emoji":[)" + pick(*p.registry, "d") + "," + pick(*p.registry, "a") + "]"),
            "ok null");
  EXPECT_EQ(uses(id), "b#2 d#4 a#1 ");
  Pair::pass(p.bob);
  const auto seen = Pair::find(Pair::shown(p.bob, p.room), id);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(seen->content);
  EXPECT_EQ(seen->content->text, "again");
  EXPECT_EQ(seen->content->attachments.size(), 1u);

  // Bad picks: the server, then the name.
  EXPECT_EQ(p.on(p.alice, "edit_message_with_emoji", id, R"(,"text":"x","emoji":[{"server":"00","shortcode":"a"}])"),
            "err " + invalid("server"));
  EXPECT_EQ(p.on(p.alice, "edit_message_with_emoji", id, R"(,"text":"x","emoji":[)" + pick(*p.registry, "A") + "]"),
            "err " + invalid("emoji"));

  // 32 uses are the most a message may carry.
  std::string many = "[";
  for (int i = 0; i < 32; ++i) {
    p.registry->add("e" + std::to_string(i));
    many += (i ? "," : "") + pick(*p.registry, "e" + std::to_string(i));
  }
  const std::string full = p.unquote(p.content("full", "[]", many + "]"));
  EXPECT_EQ(p.on(p.alice, "edit_message_with_emoji", full, R"(,"text":"one more","emoji":[)" + pick(*p.registry, "c") + "]"),
            "err " + invalid("message"));
  EXPECT_EQ(p.on(p.alice, "edit_message_with_emoji", full, R"(,"text":"same count","emoji":[)" + pick(*p.registry, "e3") + "]"),
            "ok null");
}

TEST(ContentCommands, UploadsAreSpentOnlyBySuccessfulPosts) {
  Pair p;
  p.registry->add("a");
  // Empty content is the rich body AE 01 00 00 00.
  const std::string empty = p.unquote(p.content("", "[]", "[]"));
  {
    const auto ops = p.ops();
    ASSERT_EQ(ops.size(), 1u);
    const auto& m = std::get<records::room_op::Message>(ops[0].kind);
    EXPECT_EQ(hex_encode(m.body), "ae01000000");
    EXPECT_EQ(records::hex16_string(engine::rooms::message_id(ops[0].stamp)), empty);
  }

  const std::string file = p.upload("twice.txt");
  const std::string unknown = std::string(32, 'f');
  // A bad pick is found before the unknown upload; neither posts anything.
  EXPECT_EQ(p.content("x", "[" + q(unknown) + "]", R"([{"server":"00","shortcode":"a"}])"),
            "err " + invalid("server"));
  EXPECT_EQ(p.content("x", "[" + q(file) + "," + q(unknown) + "]", "[]"), "err " + invalid("upload"));
  EXPECT_EQ(p.ops().size(), 1u);

  // A post that fails (here over the body limit, through its attachments)
  // spends nothing.
  std::string lots = "[";
  for (int i = 0; i < 100; ++i) lots += (i ? "," : "") + q(file);
  EXPECT_EQ(p.content("x", lots + "]", "[]"), "err " + invalid("message"));
  EXPECT_EQ(p.ops().size(), 1u);

  // The same upload twice is attached twice and spent once.
  const std::string sent = p.unquote(p.content("two", "[" + q(file) + "," + q(file) + "]", "[]"));
  const auto m = Pair::find(Pair::shown(p.alice, p.room), sent);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->content);
  EXPECT_EQ(m->content->attachments.size(), 2u);
  EXPECT_EQ(p.content("again", "[" + q(file) + "]", "[]"), "err " + invalid("upload"));
  EXPECT_TRUE(find_uploads(*p.alice.w.state, {}).has_value());

  // A reply to a message not in the room fails as "message" and keeps the
  // upload.
  const std::string kept = p.upload("kept.txt");
  EXPECT_EQ(p.alice.call("send_content", R"({"room":")" + p.room_hex + R"(","content":{"text":"r","attachments":[)" +
                                             q(kept) + R"(],"emoji":[]},"replyTo":")" + std::string(32, '7') + R"("})"),
            "err " + invalid("message"));
  EXPECT_TRUE(find_uploads(*p.alice.w.state, {kept}).has_value());
}

TEST(ContentCommands, ReactWithEmojiCarriesTheResolvedEmoji) {
  Pair p;
  p.registry->add("party");
  const std::string id = p.unquote(p.send(p.bob, "news"));
  Pair::pass(p.alice);
  EXPECT_EQ(p.on(p.alice, "react_with_emoji", id, "," + std::string(R"("emoji":)") + pick(*p.registry, "party")),
            "ok null");
  EXPECT_EQ(p.on(p.alice, "react", id, R"(,"emoji":"party")"), "ok null");
  EXPECT_EQ(p.on(p.alice, "react_with_emoji", id, R"(,"emoji":)" + pick(*p.registry, "Party")), "err " + invalid("emoji"));
  EXPECT_EQ(p.on(p.alice, "react_with_emoji", id, R"(,"emoji":{"server":")" + std::string(32, '1') + R"(","shortcode":"party"})"),
            "err " + invalid("server"));
  std::vector<std::string> reacts;
  for (const auto& op : p.ops()) {
    if (const auto* r = std::get_if<records::room_op::React>(&op.kind)) {
      reacts.push_back(r->emoji + (r->custom ? " custom " + std::to_string(r->custom->emoji[0]) + " " +
                                                   records::hex16_string(r->custom->server).substr(0, 2)
                                             : " plain"));
    }
  }
  EXPECT_EQ(reacts, (std::vector<std::string>{"party custom 1 5e", "party plain"}));
}

}  // namespace
}  // namespace orv::desktop
