// The room list through the command bridge, on an engine with a real store
// and no relay: friend entries and room operations are written straight
// into the store, servers come from a stand-in registry, and the page's
// records and errors are compared as the page receives them.
#include "desktop/commands/rooms/summaries.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/state/friends/friend_store.h"
#include "core/engine/room_logic/fold.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/room_test_support.h"
#include "core/engine/state/rooms/room_list.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/records/room_op.h"
#include "desktop/commands/admin/testing/admin_world.h"

namespace orv::desktop {
namespace {

using namespace desktop::testing;  // NOLINT: the desk and its expected errors
using records::Id16;
using records::Key32;
using records::RoomOp;
using records::Stamp;

const std::string kLockedErr = R"({"code":3,"kind":"locked","message":"the vault is locked","field":null})";
std::string invalid(std::string_view field) {
  return R"({"code":7,"kind":"invalid_input","message":"invalid )" + std::string(field) + R"(","field":null})";
}

Key32 key(uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}
Id16 id(uint8_t b) {
  Id16 i{};
  i.fill(b);
  return i;
}

engine::RoomMessage message(uint8_t n, const Key32& author, Stamp sent, bool deleted = false) {
  engine::RoomMessage m;
  m.id = id(n);
  m.author = author;
  m.stamp = engine::MessageStamp{sent.wall_ms, sent.counter, sent.device};
  if (!deleted) m.content = engine::MessageContent{};
  return m;
}

std::string render(const dto::RoomSummaryDto& s) {
  std::string out = "unread " + std::to_string(s.unread) + " last ";
  out += s.last ? s.last->id.substr(0, 2) : "null";
  return out;
}

TEST(SummarizeRoom, CountsOthersUndeletedMessagesAfterTheMarker) {
  const Key32 me = key(0x01);
  const Key32 bob = key(0x02);
  const Stamp s1{100, 0, id(0x10)}, s2{200, 0, id(0x10)}, s3{200, 0, id(0x20)};
  const std::vector<engine::RoomMessage> room = {message(0xa1, bob, s1), message(0xa2, bob, s2),
                                                 message(0xa3, bob, s3)};
  struct Case {
    const char* why;
    std::vector<engine::RoomMessage> messages;
    std::optional<Stamp> marker;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no marker: every message of others", room, std::nullopt, "unread 3 last a3"},
      {"marker on the newest: all read", room, s3, "unread 0 last a3"},
      {"marker between two: the later ones", room, s1, "unread 2 last a3"},
      {"same wall and counter, greater device: unread", room, s2, "unread 1 last a3"},
      {"marker past everything", room, Stamp{999, 0, id(0)}, "unread 0 last a3"},
      {"own messages never count, from any device",
       {message(0xb1, me, s1), message(0xb2, me, Stamp{150, 0, id(0x77)}), message(0xb3, bob, s2)},
       std::nullopt,
       "unread 1 last b3"},
      {"deleted messages never count, a deleted newest is still last",
       {message(0xc1, bob, s1), message(0xc2, bob, s2, true)},
       std::nullopt,
       "unread 1 last c2"},
      {"empty room", {}, std::nullopt, "unread 0 last null"},
      {"empty room with a marker", {}, s1, "unread 0 last null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(summarize_room(id(0x99), c.messages, me, c.marker)), c.want);
  }
  const dto::RoomSummaryDto full = summarize_room(id(0x99), room, me, std::nullopt);
  EXPECT_EQ(full.room_id, std::string(32, '9'));
  ASSERT_TRUE(full.last);
  EXPECT_EQ(full.last->author, records::hex32_string(bob));
  EXPECT_EQ(full.last->sent.wall_ms, 200u);
  EXPECT_EQ(full.last->sent.device, records::hex16_string(id(0x20)));
}

// room_summaries reads each room's message heads instead of its views; for
// every room of the table, and a marker on every stamp it holds, before
// all and after all, the summary from the heads is the one from the views.
TEST(SummarizeRoom, HeadsGiveTheSummaryTheViewsGive) {
  namespace rt = engine::rooms::testing;
  using engine::rooms::message_id;
  constexpr uint8_t kMe = 0x01, kBob = 0x02, kCarol = 0x03;
  const Stamp b1 = rt::stamp(100, 0, 0x0b), b2 = rt::stamp(200, 0, 0x0b), c1 = rt::stamp(200, 0, 0x0c),
              me1 = rt::stamp(300, 0, 0x0d), me2 = rt::stamp(300, 1, 0x0e);
  const Id16 mb1 = message_id(b1), mb2 = message_id(b2), mc1 = message_id(c1), mme1 = message_id(me1);
  struct Room {
    const char* why;
    std::vector<RoomOp> ops;
    std::string unread_without_marker;  // a spot check that the room is the one described
  };
  const std::vector<Room> rooms = {
      {"empty room", {}, "unread 0 last null"},
      {"edits by the author, by another and of a deleted message",
       {rt::message(b1, kBob, "one"), rt::edit(rt::stamp(400, 0, 0x0b), kBob, mb1, "one'"),
        rt::edit(rt::stamp(401, 0, 0x0c), kCarol, mb1, "forged"), rt::message(c1, kCarol, "two"),
        rt::del(rt::stamp(402, 0, 0x0c), kCarol, mc1), rt::edit(rt::stamp(403, 0, 0x0c), kCarol, mc1, "late")},
       "unread 1 last "},
      {"deletions: own, by another, older than the message, of a message never stored, of the newest",
       {rt::message(b1, kBob, "one"), rt::del(rt::stamp(50, 0, 0x0b), kBob, mb1), rt::message(b2, kBob, "two"),
        rt::del(rt::stamp(500, 0, 0x0c), kCarol, mb2), rt::del(rt::stamp(501, 0, 0x0c), kCarol, rt::id16(0xee)),
        rt::message(me1, kMe, "mine"), rt::del(rt::stamp(502, 0, 0x0d), kMe, mme1)},
       "unread 1 last "},
      {"reactions and pins, also on a message never stored",
       {rt::message(b1, kBob, "one"), rt::react(rt::stamp(600, 0, 0x0c), kCarol, mb1, "+1"),
        rt::unreact(rt::stamp(601, 0, 0x0c), kCarol, mb1, "+1"), rt::pin(rt::stamp(602, 0, 0x0d), kMe, mb1),
        rt::react(rt::stamp(603, 0, 0x0d), kMe, rt::id16(0xef), "ghost"), rt::message(c1, kCarol, "two")},
       "unread 2 last "},
      {"replies, one to a deleted message and one to a message never stored",
       {rt::message(b1, kBob, "one"), rt::message(c1, kCarol, "re one", mb1),
        rt::del(rt::stamp(700, 0, 0x0b), kBob, mb1), rt::message(me1, kMe, "re ghost", rt::id16(0xed))},
       "unread 1 last "},
      {"unread across markers: equal wall and counter on other devices, own messages from two devices",
       {rt::message(b1, kBob, "one"), rt::message(b2, kBob, "two"), rt::message(c1, kCarol, "three"),
        rt::message(me1, kMe, "mine"), rt::message(me2, kMe, "mine too")},
       "unread 3 last "},
  };
  const Key32 me = rt::key32(kMe);
  for (const Room& room : rooms) {
    SCOPED_TRACE(room.why);
    const engine::rooms::RoomFold fold = engine::rooms::fold_ops(std::vector<RoomOp>(room.ops));
    const std::vector<engine::RoomMessage> views = engine::rooms::room_messages_by_stamp(fold);
    const std::vector<engine::rooms::MessageHead> heads = engine::rooms::message_heads_by_stamp(fold);
    std::vector<std::optional<Stamp>> markers = {std::nullopt, Stamp{0, 0, id(0)}, Stamp{99'999, 0, id(0)}};
    for (const RoomOp& op : room.ops) markers.emplace_back(op.stamp);
    for (const auto& marker : markers) {
      SCOPED_TRACE(marker ? std::to_string(marker->wall_ms) + "." + std::to_string(marker->counter) : "no marker");
      const dto::RoomSummaryDto from_views = summarize_room(id(0x99), views, me, marker);
      const dto::RoomSummaryDto from_heads =
          summarize_room(id(0x99), std::span<const engine::rooms::MessageHead>(heads), me, marker);
      EXPECT_EQ(dto::room_summary_list_reply_json({from_heads}), dto::room_summary_list_reply_json({from_views}));
      if (!marker) {
        EXPECT_EQ(render(from_heads).substr(0, room.unread_without_marker.size()), room.unread_without_marker);
      }
    }
  }
}

// Servers: a stand-in registry whose list and views the test sets.
class ListedServers final : public engine::ServerRooms {
 public:
  Result<std::optional<std::vector<engine::ServerEmojiEntry>>, records::EngineError> registry(
      engine::UnlockedSession&, const Id16&) override {
    return std::optional<std::vector<engine::ServerEmojiEntry>>();
  }
  Result<std::vector<engine::ServerListEntry>, records::EngineError> server_list(engine::UnlockedSession&) override {
    return list;
  }
  Result<engine::ServerView, records::EngineError> server_view(engine::UnlockedSession&, const Id16& server) override {
    ++views;
    for (const auto& v : server_views) {
      if (v.id == server) return v;
    }
    return Err(records::EngineError::invalid_input("server"));
  }
  std::vector<engine::ServerListEntry> list;
  std::vector<engine::ServerView> server_views;
  int views = 0;
};

struct RoomsDesk {
  RoomsDesk() {
    EXPECT_EQ(desk.call("save_config", R"({"config":{"relayUrl":")" + kUrlA + R"(","relayId":")" + kIdA +
                                           R"(","sfu":null,"autoCheckUpdates":true}})"),
              "ok null");
    desk.w.unlock();
    engine = desk.w.engine();
    engine::SessionGuard g = engine->lock_session();
    me = (*engine->unlocked_session(g))->identity().keys.identity_key();
  }

  template <typename F>
  void with_store(F&& f) {
    engine::SessionGuard g = engine->lock_session();
    f(*(*engine->unlocked_session(g))->identity().store);
  }

  void befriend(const Key32& who, engine::FriendState state) {
    with_store([&](storage::Store& store) {
      engine::FriendEntry e;
      e.identity = who;
      e.username = "f" + records::hex32_string(who).substr(0, 6);
      e.state = state;
      ASSERT_TRUE(engine::put_friend(store, e));
    });
  }

  // post stores a message by `author` into room and answers its id.
  Id16 post(const Id16& room, const Key32& author, Stamp stamp) {
    RoomOp op{stamp, room, author, records::room_op::Message{Bytes{'h', 'i'}, std::nullopt, {}}};
    with_store([&](storage::Store& store) { ASSERT_TRUE(store.append_op(op)); });
    return engine::rooms::message_id(stamp);
  }
  void remove(const Id16& room, const Key32& author, const Id16& target, Stamp stamp) {
    RoomOp op{stamp, room, author, records::room_op::Delete{target}};
    with_store([&](storage::Store& store) { ASSERT_TRUE(store.append_op(op)); });
  }

  std::string summaries(const std::string& markers = "[]") {
    return desk.call("room_summaries", R"({"markers":)" + markers + "}");
  }

  Desk desk;
  EngineHandle engine;
  Key32 me{};
};

std::string marker(const Id16& room, Stamp s) {
  return R"({"roomId":")" + records::hex16_string(room) + R"(","sent":{"wallMs":)" + std::to_string(s.wall_ms) +
         R"(,"counter":)" + std::to_string(s.counter) + R"(,"device":")" + records::hex16_string(s.device) + R"("}})";
}

std::string summary(const Id16& room, uint32_t unread, const Id16& last, const Key32& author, Stamp s) {
  return R"({"roomId":")" + records::hex16_string(room) + R"(","unread":)" + std::to_string(unread) +
         R"(,"last":{"id":")" + records::hex16_string(last) + R"(","sent":{"wallMs":)" + std::to_string(s.wall_ms) +
         R"(,"counter":)" + std::to_string(s.counter) + R"(,"device":")" + records::hex16_string(s.device) +
         R"("},"author":")" + records::hex32_string(author) + R"("}})";
}
std::string empty_summary(const Id16& room) {
  return R"({"roomId":")" + records::hex16_string(room) + R"(","unread":0,"last":null})";
}

TEST(RoomSummaries, FriendsThenServersChannelsEachRoomOnceWithItsCount) {
  RoomsDesk d;
  const Key32 bob = key(0xb0), carol = key(0xc0), asked = key(0xa0), asking = key(0xa1);
  d.befriend(bob, engine::FriendState::kFriends);
  d.befriend(carol, engine::FriendState::kFriends);
  d.befriend(asked, engine::FriendState::kOutgoing);
  d.befriend(asking, engine::FriendState::kIncoming);
  const Id16 bob_room = engine::rooms::dm_room_id(d.me, bob);
  const Id16 carol_room = engine::rooms::dm_room_id(d.me, carol);
  const Id16 asked_room = engine::rooms::dm_room_id(d.me, asked);

  const Stamp s1{1000, 0, id(0x0b)}, s2{2000, 0, id(0x0b)}, s3{3000, 1, id(0x0d)};
  d.post(bob_room, bob, s1);
  const Id16 second = d.post(bob_room, bob, s2);
  const Id16 mine = d.post(bob_room, d.me, s3);
  d.post(asked_room, asked, s1);  // a request's room is no room of the list

  auto servers = std::make_shared<ListedServers>();
  const Id16 channel = id(0x5c), hidden = id(0x5d);
  servers->list = {{id(0x51), "left", false, true}, {id(0x52), "new", true, false}, {id(0x53), "live", true, true}};
  engine::ServerView live;
  live.id = id(0x53);
  auto ch = [](const Id16& id, std::string name) {
    engine::ServerChannelView v;
    v.id = id;
    v.name = std::move(name);
    return v;
  };
  live.channels = {ch(channel, "general"), ch(bob_room, "same as bob's"), ch(channel, "again")};
  engine::ServerView other;
  other.id = id(0x51);
  other.channels = {ch(hidden, "never read")};
  servers->server_views = {live, other};
  d.engine->set_server_rooms(servers);

  // Names sort bob's entry before carol's; the friend list's order holds.
  const bool bob_first = records::hex32_string(bob) < records::hex32_string(carol);
  const std::string bob_sum = summary(bob_room, 2, mine, d.me, s3);
  const std::string rooms_without_markers =
      bob_first ? bob_sum + "," + empty_summary(carol_room) : empty_summary(carol_room) + "," + bob_sum;
  EXPECT_EQ(d.summaries(), "ok [" + rooms_without_markers + "," + empty_summary(channel) + "]");
  EXPECT_EQ(servers->views, 1) << "only the active server whose log arrived is viewed";

  // A marker on the first message leaves the second; a later marker for
  // the same room wins; a marker for a room not listed changes nothing.
  const std::string got = d.summaries("[" + marker(bob_room, s3) + "," + marker(bob_room, s1) + "," +
                                      marker(id(0x77), s1) + "]");
  EXPECT_NE(got.find(summary(bob_room, 1, mine, d.me, s3)), std::string::npos) << got;
  EXPECT_NE(d.summaries("[" + marker(bob_room, s2) + "]").find(summary(bob_room, 0, mine, d.me, s3)),
            std::string::npos);

  // A deletion by its author keeps the message as `last` material but out
  // of the count.
  d.remove(bob_room, bob, second, Stamp{4000, 0, id(0x0b)});
  EXPECT_NE(d.summaries().find(summary(bob_room, 1, mine, d.me, s3)), std::string::npos);
}

TEST(RoomSummaries, BadMarkersFailBeforeAnythingIsRead) {
  const Stamp s{1, 0, id(1)};
  const std::string bad_room = R"([{"roomId":"xyz","sent":{"wallMs":1,"counter":0,"device":")" +
                               records::hex16_string(id(1)) + R"("}}])";
  const std::string bad_device =
      R"([{"roomId":")" + records::hex16_string(id(1)) + R"(","sent":{"wallMs":1,"counter":0,"device":"00"}}])";
  Desk bare;  // no relay configured
  EXPECT_EQ(bare.call("room_summaries", R"({"markers":)" + bad_room + "}"), "err " + invalid("room"));
  EXPECT_EQ(bare.call("room_summaries", R"({"markers":)" + bad_device + "}"), "err " + invalid("stamp"));
  EXPECT_EQ(bare.call("room_summaries", R"({"markers":[)" + marker(id(1), s) + "]}"), "err " + kNotConfigured);
  // The room of the first bad marker is checked before the device of any.
  EXPECT_EQ(bare.call("room_summaries",
                      R"({"markers":[)" + bad_device.substr(1, bad_device.size() - 2) + "," +
                          bad_room.substr(1, bad_room.size() - 2) + "]}"),
            "err " + invalid("stamp"));

  RoomsDesk d;
  auto servers = std::make_shared<ListedServers>();
  servers->list = {{id(0x53), "live", true, true}};
  d.engine->set_server_rooms(servers);
  EXPECT_EQ(d.summaries(bad_room), "err " + invalid("room"));
  EXPECT_EQ(d.summaries(), "err " + invalid("server")) << "a failing server view fails the whole call";
  EXPECT_EQ(servers->views, 1);
}

TEST(RoomSummaries, AnythingButUnlockedIsLocked) {
  Desk desk;
  EXPECT_EQ(desk.call("save_config", R"({"config":{"relayUrl":")" + kUrlA + R"(","relayId":")" + kIdA +
                                         R"(","sfu":null,"autoCheckUpdates":true}})"),
            "ok null");
  EXPECT_EQ(desk.call("room_summaries", R"({"markers":[]})"), "err " + kLockedErr) << "no account at all";
  desk.w.create_vault();
  EXPECT_EQ(desk.call("room_summaries", R"({"markers":[]})"), "err " + kLockedErr) << "a vault, locked";
}

TEST(DmRoom, AnyWellFormedKeyButTheOwnAnswersOneRoom) {
  RoomsDesk d;
  const Key32 stranger = key(0xab);
  const std::string room = records::hex16_string(engine::rooms::dm_room_id(d.me, stranger));
  const std::string lower = records::hex32_string(stranger);
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(d.desk.call("dm_room", R"({"friend":")" + lower + R"("})"), "ok \"" + room + "\"");
  EXPECT_EQ(d.desk.call("dm_room", R"({"friend":")" + upper + R"("})"), "ok \"" + room + "\"");
  for (const std::string& bad : {lower.substr(1), lower + "0", records::hex32_string(d.me), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(d.desk.call("dm_room", R"({"friend":")" + bad + R"("})"), "err " + invalid("friend"));
  }
  Desk bare;
  EXPECT_EQ(bare.call("dm_room", R"({"friend":"12"})"), "err " + invalid("friend"));
  EXPECT_EQ(bare.call("dm_room", R"({"friend":")" + lower + R"("})"), "err " + kNotConfigured);
}

TEST(FindFriendByDmRoom, OnlyEstablishedFriendsMatch) {
  const Key32 me = key(1);
  std::vector<engine::FriendListItem> entries = {
      {"asked", key(2), engine::FriendState::kOutgoing},
      {"asking", key(3), engine::FriendState::kIncoming},
      {"bob", key(4), engine::FriendState::kFriends},
  };
  const std::span<const engine::FriendListItem> all(entries);
  for (uint8_t k : {2, 3}) {
    EXPECT_EQ(engine::find_friend_by_dm_room(all, me, engine::rooms::dm_room_id(me, key(k))), nullptr);
  }
  const auto* bob = engine::find_friend_by_dm_room(all, me, engine::rooms::dm_room_id(key(4), me));
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->username, "bob");
  EXPECT_EQ(engine::find_friend_by_dm_room(all, me, id(9)), nullptr);
}

}  // namespace
}  // namespace orv::desktop
