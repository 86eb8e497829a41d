// Posting into group rooms between real engines over the test relay on
// 127.0.0.1: refusals as Unauthorized and the catch-ups they cause, an
// unreachable relay, groups that take no room operations, the channel
// rules through a servers double, and a conversation of three members that
// ends with every device showing the same room.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_list.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/records/channel_post.h"
#include "core/relay/records_error.h"

namespace orv::engine {
namespace {

using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::GroupWorld;
using testing::locked;
using testing::refusal;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

records::RoomOpKind message(const std::string& s) { return records::room_op::Message{text(s), std::nullopt, {}}; }

// Takes what is already queued and never waits, so it belongs after the call under test has
// returned. Received values other than events are skipped without ending the loop. A second drain
// of the same subscription yields only what came since the first, which lets a test count the
// events of one post at a time.
std::vector<EngineEvent> drain(EngineEventSubscription& sub) {
  std::vector<EngineEvent> out;
  for (;;) {
    auto got = sub.try_recv();
    if (!got) return out;
    if (auto* e = std::get_if<0>(&*got)) out.push_back(std::move(*e));
  }
}

// message_texts gives the bodies of the Message events of room, in order.
std::vector<std::string> message_texts(const std::vector<EngineEvent>& events, const Id16& room) {
  std::vector<std::string> out;
  for (const EngineEvent& e : events) {
    if (const auto* m = std::get_if<event::Message>(&e)) {
      // A message without content is listed as "(deleted)" so that it still counts in a comparison
      // instead of vanishing from it.
      if (m->room == room) out.push_back(m->message.content ? m->message.content->text : std::string("(deleted)"));
    }
  }
  return out;
}

// On failure the expectation is recorded and a default clock returned, so the calling test runs on
// to its own checks.
records::HlcState clock_of(GroupMember& m) {
  auto c = locked(m, [](Engine&, UnlockedSession& s) { return load_hlc(s); });
  EXPECT_TRUE(c.has_value());
  return c ? *c : records::HlcState{};
}

// provider_snapshot is the stored MLS state, every kv "mls-state" entry,
// in the snapshot layout (whose bytes depend on the content alone).
Bytes provider_snapshot(GroupMember& m) {
  auto got = locked(m, [](Engine&, UnlockedSession& s) { return s.identity().store->kv_list(kMlsStateNs); });
  // An empty state counts as a failure too: two empty snapshots would compare equal and prove
  // nothing about encryption.
  EXPECT_TRUE(got.has_value() && !got->empty());
  if (!got) return {};
  std::vector<std::pair<Bytes, SecretBuffer>> entries;
  // The values are moved out of the listing, so the listing must not be read after this loop.
  for (storage::KvEntry& e : *got) entries.emplace_back(Bytes(e.key.span().begin(), e.key.span().end()), std::move(e.value));
  mls::Storage stored;
  stored.assign(std::move(entries));
  const SecretBuffer bytes = write_provider_snapshot(stored);
  return Bytes(bytes.span().begin(), bytes.span().end());
}

// Runs one catch-up under the session lock. The gathered events are handed out even when the
// catch-up failed, and whatever the caller's vector held before is replaced.
EngineResult<void> catch_up(GroupMember& m, const Id16& room, std::vector<EngineEvent>* events = nullptr) {
  std::vector<EngineEvent> gathered;
  auto r = locked(m, [&](Engine& e, UnlockedSession& s) { return catch_up_group(e, s, room, gathered); });
  if (events) *events = std::move(gathered);
  return r;
}

// conversation starts a group of w[0] with the given identities' first
// devices and lets every device of theirs join through its mailbox pass.
Id16 conversation(ConversationWorld& w, std::vector<GroupMember*> with) {
  std::vector<Key32> ids;
  for (GroupMember* m : with) ids.push_back(m->identity);
  auto room = create_group(*w[0].engine, ids, "chat");
  EXPECT_TRUE(room.has_value()) << (room ? "" : std::string(room.error().code()));
  if (!room) return Id16{};
  for (GroupMember* m : with) {
    // A device joins through its own mailbox pass, so an identity with two devices needs two
    // passes.
    std::vector<GroupMember*> all = w.devices_of(*m);
    for (GroupMember* d : all) w.mailbox_pass(*d);
  }
  return *room;
}

// Three identities in one conversation that w[0] created. The members are initialised before the
// constructor body runs, although they are declared below it, so the body can use w at once.
struct Trio {
  Trio() {
    w.publish_all();
    // Must come before the conversation is made: the outbox sends a conversation's Welcome only to
    // a friend and drops it for a member who is none.
    w.befriend_all();
    room = conversation(w, {&w[1], &w[2]});
  }
  ConversationWorld w{3};
  Id16 room{};
};

TEST(GroupPosting, ARefusalAsUnauthorizedCatchesUpAndTheSecondAttemptCarriesTheSameStamp) {
  Trio t;
  GroupMember& a = t.w[0];
  GroupMember& b = t.w[1];
  auto sub = subscribe_engine_events(*a.engine);
  // Posted while A is not reading, so that A's later catch-up has something to find and an event
  // to emit.
  ASSERT_TRUE(post_op(*b.engine, t.room, message("from b")).has_value());

  // The stamp the post takes: one tick of the clock as it is now.
  records::HlcState first_clock = clock_of(a);
  // The tick works on a local copy of the clock, so the stamp is foretold without moving the one A
  // has stored.
  auto first = rooms::tick_hlc(first_clock, a.engine->now_ms());
  ASSERT_TRUE(first.has_value());
  // Only the first attempt is refused. The second gets through, which makes two requests in all.
  t.w.server->set_fault(RouteId::kPostGroupMessage, refusal(401, RelayErrorCode::kUnauthorized).for_times(1));
  // Counts are read here, not assumed to be zero, because setting up the conversation and B's
  // message have already used the relay. The checks below compare against these starting values.
  const uint64_t posts = t.w.server->requests(RouteId::kPostGroupMessage);
  const uint64_t reads = t.w.server->requests(RouteId::kGetGroupMessages);

  auto posted = post_op(*a.engine, t.room, message("from a"));
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  EXPECT_EQ(t.w.server->requests(RouteId::kPostGroupMessage), posts + 2);
  EXPECT_GT(t.w.server->requests(RouteId::kGetGroupMessages), reads) << "caught up between the attempts";
  EXPECT_EQ(posted->stamp, *first) << "the message keeps the stamp it was kept and shown under";
  EXPECT_EQ(posted->stamp.device, a.device);
  EXPECT_EQ(message_texts(drain(sub), t.room), std::vector<std::string>{"from b"}) << "the catch-up's event";
  // The expected lists are in alphabetical order: "from b" was posted first and stands second.
  // They show which messages are there and how often, not in what order they came.
  EXPECT_EQ(GroupWorld::texts(a, t.room), (std::vector<std::string>{"from a", "from b"}));

  // B holds its own message already and now reads A's. Two attempts were made for that message,
  // yet it must appear a single time.
  ASSERT_TRUE(catch_up(b, t.room).has_value());
  EXPECT_EQ(GroupWorld::texts(b, t.room), (std::vector<std::string>{"from a", "from b"})) << "once, not twice";
}

TEST(GroupPosting, FourRefusalsEndThePostAfterFourCatchUpsAndStillEmitTheirEvents) {
  Trio t;
  GroupMember& a = t.w[0];
  auto sub = subscribe_engine_events(*a.engine);
  ASSERT_TRUE(post_op(*t.w[2].engine, t.room, message("from c")).has_value());
  // Without a limit on its number of uses, this fault stays until clear_faults, so each attempt of
  // the post meets it.
  t.w.server->set_fault(RouteId::kPostGroupMessage, refusal(401, RelayErrorCode::kUnauthorized));
  const uint64_t posts = t.w.server->requests(RouteId::kPostGroupMessage);
  const uint64_t reads = t.w.server->requests(RouteId::kGetGroupMessages);
  const records::HlcState before = clock_of(a);

  // The message is kept, and shown failed with the refusal.
  auto posted = post_op(*a.engine, t.room, message("refused"));
  // post_op answers with a value although no attempt got through: success means that the message
  // was kept. Whether it reached the relay is told by the room's delivery list, checked below.
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  EXPECT_EQ(t.w.server->requests(RouteId::kPostGroupMessage), posts + 4);
  // At least four and not exactly four, because one catch-up may take more than one read.
  EXPECT_GE(t.w.server->requests(RouteId::kGetGroupMessages), reads + 4) << "a catch-up after each refusal";
  EXPECT_EQ(message_texts(drain(sub), t.room), std::vector<std::string>{"from c"});
  EXPECT_EQ(GroupWorld::texts(a, t.room), (std::vector<std::string>{"from c", "refused"}));
  auto list = load_room_message_list(*a.engine, t.room);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->deliveries.size(), 1u);
  EXPECT_TRUE(list->deliveries[0].failed);
  EXPECT_EQ(list->deliveries[0].error, std::optional<EngineError>(EngineError::relay(RelayErrorCode::kUnauthorized)));
  const records::HlcState after = clock_of(a);
  // Pairs compare the wall time first and the counter second, so (100, 1) is later than (100, 0),
  // and (101, 0) later than (100, 5). The device is left out, as it says nothing about time.
  EXPECT_GT(std::make_pair(after.wall_ms, after.counter), std::make_pair(before.wall_ms, before.counter));

  // A failed message waits for the user: the next post goes alone.
  t.w.server->clear_faults();
  ASSERT_TRUE(post_op(*a.engine, t.room, message("later")).has_value());
  // Gives A one more pass in which the failed message could have gone out. B's list below, without
  // "refused", shows that it did not.
  t.w.mailbox_pass(a);
  ASSERT_TRUE(catch_up(t.w[1], t.room).has_value());
  EXPECT_EQ(GroupWorld::texts(t.w[1], t.room), (std::vector<std::string>{"from c", "later"}));
}

TEST(GroupPosting, AnUnreachableRelayEndsTheFirstAttemptWithTheGroupStateClockAndMessageStored) {
  Trio t;
  GroupMember& a = t.w[0];
  ASSERT_TRUE(post_op(*t.w[1].engine, t.room, message("from b")).has_value());
  auto sub = subscribe_engine_events(*a.engine);
  // The request reaches the relay and only the answer is lost, so A cannot know whether the
  // message was taken.
  t.w.server->set_fault(RouteId::kPostGroupMessage, FaultMode::dropped_connection());
  const uint64_t posts = t.w.server->requests(RouteId::kPostGroupMessage);
  const uint64_t reads = t.w.server->requests(RouteId::kGetGroupMessages);
  const records::HlcState before = clock_of(a);
  // Taken before the post, to be compared afterwards. MLS encryption advances the sender's
  // ratchet, so the stored state must differ once "lost" has been encrypted.
  const Bytes snapshot = provider_snapshot(a);

  // The message is kept, not confirmed: the page hears that the room
  // changed, and reads it being sent.
  auto posted = post_op(*a.engine, t.room, message("lost"));
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  EXPECT_EQ(t.w.server->requests(RouteId::kPostGroupMessage), posts + 1) << "one attempt";
  // Unlike a refusal as Unauthorized, a lost connection does not suggest that the group state is
  // stale, so there is neither a catch-up nor a second attempt.
  EXPECT_EQ(t.w.server->requests(RouteId::kGetGroupMessages), reads) << "no catch-up";
  const std::vector<EngineEvent> events = drain(sub);
  // One event in all. B's waiting message raises none, since A did not catch up, and for the same
  // reason it is absent from A's texts below.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::RoomChanged>(events[0]));
  const records::HlcState after = clock_of(a);
  EXPECT_GT(std::make_pair(after.wall_ms, after.counter), std::make_pair(before.wall_ms, before.counter));
  EXPECT_NE(provider_snapshot(a), snapshot) << "the advanced ratchet was stored";
  EXPECT_EQ(GroupWorld::texts(a, t.room), std::vector<std::string>{"lost"});

  // The relay kept the message whose reply was lost: the others see it,
  // and the next post goes out under the ratchet that was stored.
  t.w.server->clear_faults();
  ASSERT_TRUE(post_op(*a.engine, t.room, message("again")).has_value());
  ASSERT_TRUE(catch_up(t.w[2], t.room).has_value());
  // C opens both of A's messages. Had the ratchet not been stored, "again" would have been
  // encrypted with the key already used for "lost", which a receiver gives up after using it once.
  EXPECT_EQ(GroupWorld::texts(t.w[2], t.room), (std::vector<std::string>{"again", "from b", "lost"}));
}

TEST(GroupPosting, AServersOwnGroupTakesNoRoomOperations) {
  GroupWorld w(1);
  const Id16 server_room = w.create_group(w[0], "server", records::group_kind::Kind1{});
  const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
  const Bytes snapshot = provider_snapshot(w[0]);
  auto posted = post_op(*w[0].engine, server_room, message("hello"));
  ASSERT_FALSE(posted.has_value());
  // The same answer as for a room that does not exist. The unchanged request count shows that
  // nothing was sent, and the equal snapshot that the ratchet did not move.
  EXPECT_EQ(posted.error(), EngineError::invalid_input("room"));
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts);
  EXPECT_EQ(provider_snapshot(w[0]), snapshot) << "nothing was encrypted";
}

// TestServers stands in for the servers area: the identity's permission
// bits in every channel, and a channel post that records what it was given
// and answers as told. The server's state is the store's (hold_server).
class TestServers final : public ChannelPosting {
 public:
  // The identity is ignored: one set of bits holds for everybody in every channel. A channel
  // missing from the state is refused before any bit is looked at.
  ChannelPostVerdict check_channel_post(const records::ServerState& s, const Key32&, const Id16& channel,
                                        const records::RoomOpKind& kind) override {
    auto c = s.channels.find(channel);
    if (c == s.channels.end()) return ChannelPostVerdict::kRefused;
    // The post bit, needed by each kind not named below. Pinning and unpinning need 0x08 instead,
    // and a call signal 0x04. A bit does not imply another: 0x08 alone allows a pin but no
    // message.
    uint32_t needed = 0x02;
    if (std::holds_alternative<records::room_op::Pin>(kind) || std::holds_alternative<records::room_op::Unpin>(kind)) {
      needed = 0x08;
    } else if (std::holds_alternative<records::room_op::Call>(kind)) {
      // The channel's kind is checked before the permission, so a call signal in a text channel is
      // refused even when all bits are set.
      if (c->second.kind != records::ChannelKind::kVoice) return ChannelPostVerdict::kRefused;
      needed = 0x04;
    }
    return (permissions & needed) ? ChannelPostVerdict::kAllowed : ChannelPostVerdict::kMissingPermission;
  }
  Result<void, EngineError> post_to_channel(Engine&, UnlockedSession& session, const Id16& server,
                                            const records::RoomOp& op, const records::HlcState& clock,
                                            const records::ServerState& s, std::vector<EngineEvent>& events,
                                            std::stop_token) override {
    // Clock, record and event all come before the refusal below. A refused attempt therefore still
    // counts in posts and still leaves an event, and the retry test relies on both.
    ORV_TRY(save_hlc(session, clock));
    posts.push_back(Post{server, op, clock, s.head});
    events.push_back(event::RoomChanged{op.room});
    // Counts down once per refused post: with 1 the first attempt fails and the second succeeds,
    // with 4 four attempts in a row fail.
    if (refusals > 0) {
      --refusals;
      return Err(EngineError::relay(RelayErrorCode::kUnauthorized));
    }
    return Ok();
  }
  Result<std::vector<Bytes>, EngineError> server_group_members_check(Engine&, UnlockedSession&, const Id16&,
                                                                     const mls::Group&) override {
    return std::vector<Bytes>{};
  }

  struct Post {
    Id16 server{};
    records::RoomOp op;
    records::HlcState clock;
    // The log head of the state the engine passed in, kept so that a test can compare it with the
    // state it stored.
    Key32 head{};
  };
  // With no bits set, no operation is allowed, so a test has to grant what it needs.
  uint32_t permissions = 0;
  int refusals = 0;
  std::vector<Post> posts;
};

records::ServerState server_with(const Id16& server, std::map<Id16, records::ServerChannel> channels) {
  records::ServerState s;
  s.id = server;
  s.name = "srv";
  s.channels = std::move(channels);
  // A fixed head that is not all zeros, so a head left at its default would show up in the
  // comparisons.
  s.head = Key32{0x4e, 0x7a};
  return s;
}

// hold_server stores the record of `server` on m's device with `state`;
// none is a server whose state has not arrived.
void hold_server(GroupMember& m, const Id16& server, std::optional<records::ServerState> state) {
  records::ServerRecord record;
  record.state = std::move(state);
  // A failed ASSERT leaves only this function and not the calling test, which would then go on
  // without the record.
  ASSERT_TRUE(locked(m, [&](Engine&, UnlockedSession& s) {
    return s.identity().store->kv_put(kServersNamespace, server, record.to_versioned());
  }).has_value());
}

records::ServerChannel channel(records::ChannelKind kind, bool is_private = false) {
  records::ServerChannel c;
  c.name = "c";
  c.kind = kind;
  c.is_private = is_private;
  return c;
}

// Appends straight to the store, past post_op, so nothing is sent and no permission is asked. It
// provides a message that a pin can name.
records::RoomOp stored_message(GroupMember& m, const Id16& room, const std::string& body) {
  records::RoomOp op;
  // Five milliseconds before the engine's present time, so that an operation posted afterwards is
  // stamped later than the message it refers to.
  op.stamp = records::Stamp{m.engine->now_ms() - 5, 0, m.device};
  op.room = room;
  op.author = m.identity;
  op.kind = message(body);
  EXPECT_TRUE(locked(m, [&](Engine&, UnlockedSession& s) { return s.identity().store->append_op(op); }));
  return op;
}

TEST(ChannelPosting, TheServersRulesDecideBeforeAnythingIsPosted) {
  GroupWorld w(1);
  GroupMember& a = w[0];
  auto servers = std::make_shared<TestServers>();
  // Must be in place before the first post, since the engine asks this object for the verdict and
  // hands it the channel posts.
  a.engine->set_channel_posting(servers);
  const Id16 server{0x5e, 0x01};
  const Id16 text_room{0xc1, 0x01};
  const Id16 voice_room{0xc1, 0x02};
  const Id16 private_room{0xc1, 0x03};
  const Id16 unknown_room{0xc1, 0x04};
  // All four rooms are in the index, so each one leads to the server. The refusals of the private
  // and the unknown room must then come from a later check and not from a missing index entry.
  for (const Id16& room : {text_room, voice_room, private_room, unknown_room}) {
    ASSERT_TRUE(locked(a, [&](Engine&, UnlockedSession& s) {
      return s.identity().store->kv_put(kChannelIndexNamespace, room, server);
    }));
  }
  const records::ServerState state =
      server_with(server, {{text_room, channel(records::ChannelKind::kText)},
                           {voice_room, channel(records::ChannelKind::kVoice)},
                           {private_room, channel(records::ChannelKind::kText, true)}});
  hold_server(a, server, state);
  const records::RoomOp target = stored_message(a, text_room, "pinned one");
  const records::RoomOpKind pin = records::room_op::Pin{rooms::message_id(target.stamp)};
  const records::RoomOpKind call = records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}};

  // error is empty where the post has to get through; otherwise it is the exact refusal expected.
  struct Case {
    const char* why;
    uint32_t permissions;
    Id16 room;
    records::RoomOpKind kind;
    std::optional<EngineError> error;
  };
  // The bits are chosen so that one thing is lacking at a time. For example 0x03 contains the post
  // bit 0x02, but 0x03 & 0x04 is 0, so the call signal lacks its permission although the voice
  // channel fits. Where 0xff is given, permission cannot be the reason for the refusal.
  const Case cases[] = {
      {"a pin without the manage permission", 0x02, text_room, pin, EngineError::not_permitted()},
      {"a message without the post permission", 0x08, text_room, message("m"), EngineError::not_permitted()},
      {"a call signal in a text channel", 0xff, text_room, call, EngineError::invalid_input("request")},
      {"a call signal without the call permission", 0x03, voice_room, call, EngineError::not_permitted()},
      {"a private channel known only by the index", 0xff, private_room, message("m"),
       EngineError::invalid_input("room")},
      {"a channel the server does not have", 0xff, unknown_room, message("m"), EngineError::invalid_input("room")},
      {"a pin with the manage permission", 0x08, text_room, pin, std::nullopt},
      {"a call signal in a voice channel", 0x04, voice_room, call, std::nullopt},
      {"a message with the post permission", 0x02, text_room, message("m"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    servers->permissions = c.permissions;
    // Cleared for each case, so an empty list proves that this refusal came before any post, and a
    // size of one that there was a single attempt.
    servers->posts.clear();
    auto posted = post_op(*a.engine, c.room, c.kind);
    if (c.error) {
      ASSERT_FALSE(posted.has_value());
      EXPECT_EQ(posted.error(), *c.error);
      EXPECT_TRUE(servers->posts.empty());
    } else {
      ASSERT_TRUE(posted.has_value()) << posted.error().code();
      ASSERT_EQ(servers->posts.size(), 1u);
      EXPECT_EQ(servers->posts[0].server, server);
      EXPECT_EQ(servers->posts[0].op, *posted);
      EXPECT_EQ(servers->posts[0].head, state.head);
      // The stamp was taken from this clock, so both must agree. Saving the clock is left to the
      // posting object, which needs the advanced one for that.
      EXPECT_EQ(servers->posts[0].clock.wall_ms, posted->stamp.wall_ms) << "the advanced clock goes with the post";
      EXPECT_EQ(servers->posts[0].clock.counter, posted->stamp.counter);
    }
  }
  // Replaces the stored record by one without a state. The bits are still 0x02 from the last case,
  // which had just allowed this kind of message in this room, so the missing state alone explains
  // the refusal.
  hold_server(a, server, std::nullopt);
  auto posted = post_op(*a.engine, text_room, message("m"));
  ASSERT_FALSE(posted.has_value());
  EXPECT_EQ(posted.error(), EngineError::invalid_input("room")) << "a server whose state is not held";
}

TEST(ChannelPosting, AChannelPostRefusedAsUnauthorizedIsTriedAgainAndItsEventsAreEmitted) {
  GroupWorld w(1);
  GroupMember& a = w[0];
  auto servers = std::make_shared<TestServers>();
  a.engine->set_channel_posting(servers);
  const Id16 server{0x5e, 0x02};
  const Id16 room{0xc2, 0x01};
  ASSERT_TRUE(locked(a, [&](Engine&, UnlockedSession& s) {
    return s.identity().store->kv_put(kChannelIndexNamespace, room, server);
  }));
  hold_server(a, server, server_with(server, {{room, channel(records::ChannelKind::kText)}}));
  servers->permissions = 0x02;
  auto sub = subscribe_engine_events(*a.engine);

  servers->refusals = 1;
  auto posted = post_op(*a.engine, room, message("second try"));
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  ASSERT_EQ(servers->posts.size(), 2u);
  // A new stamp for the second attempt would make it a different message, and the one already kept
  // on the device would no longer match what was sent.
  EXPECT_EQ(servers->posts[0].op.stamp, servers->posts[1].op.stamp) << "one stamp for every attempt";
  EXPECT_EQ(servers->posts[1].op, *posted);
  // The double leaves one event per post, and the event of the refused attempt must not be lost.
  EXPECT_EQ(drain(sub).size(), 2u) << "both posts' events";
  // The double never stores an operation, so the message found here was kept by the engine itself.
  EXPECT_EQ(GroupWorld::texts(a, room), std::vector<std::string>{"second try"}) << "kept before it left";

  // Refused four times: kept, shown failed, and the page told.
  servers->posts.clear();
  servers->refusals = 4;
  posted = post_op(*a.engine, room, message("never"));
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  EXPECT_EQ(servers->posts.size(), 4u);
  // Four events from the four refused posts and one more from the engine for the message now shown
  // as failed: 4 + 1 = 5.
  EXPECT_EQ(drain(sub).size(), 5u);
  auto list = load_room_message_list(*a.engine, room);
  ASSERT_TRUE(list.has_value());
  // Only "never" is listed. "second try" was confirmed and needs no delivery entry any more.
  ASSERT_EQ(list->deliveries.size(), 1u);
  EXPECT_TRUE(list->deliveries[0].failed);
}

TEST(ChannelPosting, APrivateChannelsGroupPostCarriesThePostersLogHead) {
  GroupWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server{0x5e, 0x03};
  auto servers = std::make_shared<TestServers>();
  a.engine->set_channel_posting(servers);
  // A channel's Welcome comes through the server, so B joins as to a
  // conversation and A's record is then made the channel's.
  const Id16 room = w.create_group(a, "private");
  ASSERT_TRUE(w.add(a, room, {&b}).has_value());
  ASSERT_EQ(w.deliver_outbox(a).size(), 1u);
  ASSERT_TRUE(locked(a, [&](Engine& e, UnlockedSession& s) -> EngineResult<void> {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(e, s, room));
    // Only the record's kind changes. The MLS group and its keys stay as they are, so B, whose own
    // record is untouched, can still open what A posts.
    record->kind = records::group_kind::Channel{server};
    storage::WriteBatch batch;
    put_group_record(*record, batch);
    if (!s.identity().store->commit_batch(batch)) return Err(EngineError::storage());
    return Ok();
  }).has_value());
  const records::ServerState state = server_with(server, {{room, channel(records::ChannelKind::kText, true)}});
  hold_server(a, server, state);

  // The post bit without the manage bit: messages pass and pins do not.
  servers->permissions = 0x02;
  // No message has this id. The answer names the message and not the permission, although both are
  // wanting, which shows the order of the two checks.
  auto pin = post_op(*a.engine, room, records::room_op::Pin{Id16{1}});
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error(), EngineError::invalid_input("message")) << "the target is checked first";
  const records::RoomOp target = stored_message(a, room, "earlier");
  // With a target that exists, the same pin gets as far as the permission check and fails there.
  pin = post_op(*a.engine, room, records::room_op::Pin{rooms::message_id(target.stamp)});
  ASSERT_FALSE(pin.has_value());
  EXPECT_EQ(pin.error(), EngineError::not_permitted());

  const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
  auto posted = post_op(*a.engine, room, message("in private"));
  ASSERT_TRUE(posted.has_value()) << posted.error().code();
  EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts + 1);
  // The double is still asked for permission, but the post itself goes through the channel's own
  // group on the relay.
  EXPECT_TRUE(servers->posts.empty()) << "its own group, not the server's";

  // B opens what the relay holds: a ChannelPost under A's head.
  auto opened = locked(b, [&](Engine& e, UnlockedSession& s) -> EngineResult<std::vector<records::ChannelPost>> {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(e, s, room));
    if (!record) return Err(EngineError::invalid_input("room"));
    MlsContext ctx = ORV_TRY(load_mls_context(e, s));
    // Loaded into a local value and never saved, so opening messages here does not advance the
    // state that B has stored.
    mls::Group group = ORV_TRY(load_mls_group(ctx, room));
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    // Read with the group's current read key, starting from B's stored cursor, so the page holds
    // what B has not yet taken in.
    auto page = e.relay().get_group_messages({}, record->relay_group, keys->read.span(), record->cursor);
    if (!page) return Err(engine_error_from_relay(page.error()));
    std::vector<records::ChannelPost> out;
    for (const auto& item : *page) {
      // Commits are passed over, and so is anything that does not open or does not read as a
      // ChannelPost. The size check below thus also proves the form in which A's message was sent.
      if (item.commit) continue;
      auto got = group.process(item.message);
      if (!got || got->kind != mls::Received::Kind::kApplication) continue;
      auto post = records::ChannelPost::from_versioned(got->application_data);
      if (post) out.push_back(*post);
    }
    return out;
  });
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  ASSERT_EQ(opened->size(), 1u);
  EXPECT_EQ((*opened)[0].log_head, state.head);
  EXPECT_EQ((*opened)[0].op, *posted);
}

TEST(GroupList, ListsConversationsWithTheirMembersAndLeavingFollowsTheMembers) {
  GroupWorld w(2);
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  // Made from B's seed, so it is a second device of the same identity and not a third member.
  GroupMember& b2 = w.add_member("member_b", &b.seed);
  const Id16 plain = w.create_group(a, "plain");
  ASSERT_TRUE(w.add(a, plain, {&b, &b2}).has_value());
  ASSERT_EQ(w.deliver_outbox(a).size(), 2u);
  const Id16 solo = w.create_group(a, "solo");
  const Id16 server{0x5e, 0x04};
  const Id16 channel_room = w.create_group(a, "channel", records::group_kind::Channel{server});
  // This Welcome is not delivered. A's own group state already contains B, and that state is what
  // the member list below is read from.
  ASSERT_TRUE(w.add(a, channel_room, {&b}).has_value());

  std::vector<Key32> both{a.identity, b.identity};
  // Identities come in no particular order, while the engine lists them ascending, so the expected
  // list has to be sorted as well.
  std::sort(both.begin(), both.end());
  auto members = list_group_members(*a.engine, plain);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ(*members, both) << "B's two devices count once, in ascending order";
  EXPECT_EQ(*list_group_members(*a.engine, channel_room), both) << "any kind of group";
  auto unknown = list_group_members(*a.engine, Id16{0x99});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), EngineError::invalid_input("room"));

  {
    SCOPED_TRACE("only this identity's devices: left at once, nothing posted");
    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    // Nobody else is there to commit a removal, so the room is left directly and its member list
    // becomes empty. Leaving it a second time is refused as if the room were unknown.
    ASSERT_TRUE(leave_group_room(*a.engine, solo).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts);
    EXPECT_EQ(GroupWorld::record(a, solo)->state, GroupState::kLeft);
    EXPECT_TRUE(list_group_members(*a.engine, solo)->empty());
    auto again = leave_group_room(*a.engine, solo);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), EngineError::invalid_input("room"));
  }

  auto listed = list_groups(*a.engine);
  ASSERT_TRUE(listed.has_value());
  // The two are "plain" and "solo". A room that was left stays in the list, without members and
  // not active.
  ASSERT_EQ(listed->size(), 2u) << "the channel's group is not listed";
  std::map<Id16, GroupListEntry> by_room;
  for (const GroupListEntry& e : *listed) by_room[e.room] = e;
  EXPECT_EQ(by_room[plain], (GroupListEntry{plain, "plain", both, true, std::nullopt, false}));
  EXPECT_EQ(by_room[solo], (GroupListEntry{solo, "solo", {}, false, std::nullopt, false}));

  {
    SCOPED_TRACE("others in the group: one proposal posted, the room leaving");
    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    // In MLS a member cannot commit its own removal. It posts a proposal and stays in the group,
    // in state kLeaving, until another member commits it.
    ASSERT_TRUE(leave_group_room(*b.engine, plain).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts + 1);
    EXPECT_EQ(GroupWorld::record(b, plain)->state, GroupState::kLeaving);
    EXPECT_EQ(*list_group_members(*b.engine, plain), both) << "still a member until the removal is committed";
    auto b_list = list_groups(*b.engine);
    ASSERT_TRUE(b_list.has_value());
    ASSERT_EQ(b_list->size(), 1u);
    // Leaving still counts as active; the room stops being so only when it is left.
    EXPECT_TRUE((*b_list)[0].active);
    auto again = leave_group_room(*b.engine, plain);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), EngineError::invalid_input("room"));
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts + 1);
  }
  {
    SCOPED_TRACE("a device its other device took out already finds the room left, and posts nothing");
    // b's leave removed b2's leaf; b2 reads that commit in its leave's
    // catch-up. Saving the group as it was opened before would bring the
    // erased state back and post into an epoch b2 is no longer in.
    w.server->set_fault(RouteId::kPostGroupMessage, refusal(500, RelayErrorCode::kInternal));
    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    auto left = leave_group_room(*b2.engine, plain);
    ASSERT_TRUE(left.has_value()) << left.error().code();
    EXPECT_EQ(GroupWorld::record(b2, plain)->state, GroupState::kLeft);
    EXPECT_FALSE(GroupWorld::group(b2, plain).has_value()) << "its MLS state stays erased";
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts);
    w.server->clear_faults();
  }
  {
    SCOPED_TRACE("the proposal is committed by a member: the leaver's room is left");
    // The order matters: A first has to read B's proposal, then commits it, and only then can B's
    // catch-up find the commit that removes it.
    ASSERT_TRUE(GroupWorld::catch_up(a, plain).has_value());
    ASSERT_TRUE(w.commit_pending(a, plain).has_value());
    ASSERT_TRUE(GroupWorld::catch_up(b, plain).has_value());
    EXPECT_EQ(GroupWorld::record(b, plain)->state, GroupState::kLeft);
    EXPECT_TRUE(list_group_members(*b.engine, plain)->empty());
  }
}

// A conversation of three: every device ends with the same room, and
// each hears of the others' operations as they arrive.
TEST(GroupPosting, ThreeMembersPostEditDeleteReactAndPinAndEveryDeviceShowsTheSameRoom) {
  Trio t;
  GroupMember& a = t.w[0];
  GroupMember& b = t.w[1];
  GroupMember& c = t.w[2];
  std::vector<GroupMember*> everyone{&a, &b, &c};
  std::map<GroupMember*, std::vector<EngineEvent>> heard;
  // A failed ASSERT in here ends the lambda and not the test. Events are appended for each device,
  // so heard holds the whole conversation in the order of arrival.
  auto everyone_catches_up = [&] {
    for (GroupMember* m : everyone) {
      std::vector<EngineEvent> events;
      ASSERT_TRUE(catch_up(*m, t.room, &events).has_value());
      heard[m].insert(heard[m].end(), events.begin(), events.end());
    }
  };
  auto post = [&](GroupMember& m, records::RoomOpKind kind) {
    auto posted = post_op(*m.engine, t.room, std::move(kind));
    EXPECT_TRUE(posted.has_value()) << (posted ? "" : posted.error().display());
    // All devices catch up after each operation, the author included, so the next author already
    // holds the message it replies to, edits, reacts to or pins.
    everyone_catches_up();
    return posted ? rooms::message_id(posted->stamp) : Id16{};
  };

  const Id16 first = post(a, message("hello from a"));
  const Id16 second = post(b, records::room_op::Message{text("b replies"), first, {}});
  const Id16 third = post(c, message("c says"));
  post(c, records::room_op::Edit{third, text("c says, edited"), {}});
  post(b, records::room_op::Delete{second});
  post(a, records::room_op::React{third, "👍", std::nullopt});
  post(b, records::room_op::React{third, "👍", std::nullopt});
  post(c, records::room_op::Pin{first});
  {
    // The edit is refused because C wrote the message. It goes through post_op directly, since the
    // helper above expects success.
    auto refused = post_op(*a.engine, t.room, records::room_op::Edit{third, text("not mine"), {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), EngineError::invalid_input("message"));
  }

  auto a_room = load_room_messages(*a.engine, t.room);
  ASSERT_TRUE(a_room.has_value());
  // Eight operations were posted but only three are messages. The edit, the deletion, the two
  // reactions and the pin show on the messages they name, and the deleted message keeps its place.
  ASSERT_EQ(a_room->size(), 3u);
  for (GroupMember* m : {&b, &c}) {
    auto room = load_room_messages(*m->engine, t.room);
    ASSERT_TRUE(room.has_value());
    ASSERT_EQ(room->size(), a_room->size());
    // Compared position by position, so the devices must agree on the order as well as on the
    // contents.
    for (size_t i = 0; i < room->size(); ++i) {
      const RoomMessage& x = (*room)[i];
      const RoomMessage& y = (*a_room)[i];
      EXPECT_EQ(x.id, y.id);
      EXPECT_EQ(x.author, y.author);
      EXPECT_EQ(x.content.has_value(), y.content.has_value());
      // The line above already reports a difference in presence. This guard keeps the text
      // comparison from reading content that is not there, as with the deleted message.
      if (x.content && y.content) {
        EXPECT_EQ(x.content->text, y.content->text);
      }
      EXPECT_EQ(x.reply_to, y.reply_to);
      EXPECT_EQ(x.edited, y.edited);
      EXPECT_EQ(x.pinned, y.pinned);
      EXPECT_EQ(x.reactions, y.reactions);
    }
  }
  // Holds pointers into a_room, which must stay unchanged while they are in use.
  std::map<Id16, const RoomMessage*> shown;
  for (const RoomMessage& m : *a_room) shown[m.id] = &m;
  EXPECT_TRUE(shown[first]->pinned);
  EXPECT_FALSE(shown[second]->content.has_value()) << "deleted by its author";
  // Deleting takes away the content but not the link to the message it answered.
  EXPECT_EQ(shown[second]->reply_to, first);
  EXPECT_TRUE(shown[third]->edited);
  EXPECT_EQ(shown[third]->content->text, "c says, edited");
  // A and B used the same emoji, and both are counted under that one key.
  EXPECT_EQ(shown[third]->reactions.at("👍").size(), 2u);

  // Each device heard of the others' new messages, and of nothing of its own.
  EXPECT_EQ(message_texts(heard[&a], t.room), (std::vector<std::string>{"b replies", "c says"}));
  EXPECT_EQ(message_texts(heard[&b], t.room), (std::vector<std::string>{"hello from a", "c says"}));
  EXPECT_EQ(message_texts(heard[&c], t.room), (std::vector<std::string>{"hello from a", "b replies"}));

  for (GroupMember* m : everyone) {
    auto listed = list_groups(*m->engine);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_TRUE((*listed)[0].active);
  }
}

}  // namespace
}  // namespace orv::engine
