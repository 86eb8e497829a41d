// Posts the relay has not confirmed, between real engines over the test
// relay on 127.0.0.1: the sender keeps each post before it leaves and shows
// it at once; a post whose answer never came (the relay kept it and the
// reply was lost, or it failed without keeping it, or the sender stopped
// before it heard back and was opened again from its files) is sent again
// by the sender's next pass and shows once on every device; a post the
// relay refuses for good shows failed, and is sent again or removed by
// hand.
#include "core/base/bytes.h"
#include "core/engine/rooms/pending_posts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/groups/group_conversations.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/posting/post.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"

namespace orv::engine {
namespace {

using records::EngineError;
using records::EngineErrorKind;
using records::RelayErrorCode;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::refusal;

TEST(PendingPostRecord, LayoutIsKnown) {
  PendingPost row;
  row.room = Id16{0x11};
  row.failed = true;
  row.error_kind = 21;
  row.relay_code = 1;
  row.error_field = 0;
  row.kept_at_ms = 258;
  row.op = Bytes{0xaa, 0xbb};
  // Version 1, the room, failed, the kind, the relay's code and the field,
  // kept_at as a varint, the operation with its length.
  EXPECT_EQ(hex_encode(row.to_versioned()), "01" "11000000000000000000000000000000" "01" "15" "01" "00" "8202" "02aabb");
  auto back = PendingPost::from_versioned(row.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, row);
}

TEST(PendingPostRecord, RefusalsAreKeptAndReadBack) {
  struct Row {
    const char* why;
    EngineError error;
    bool for_good;
  };
  const Row rows[] = {
      {"the friend's relay refuses the token", EngineError::no_device_to_reach(), true},
      {"the relay refuses the group post after every catch-up", EngineError::relay(RelayErrorCode::kUnauthorized),
       true},
      {"the post is too large for the relay", EngineError::relay(RelayErrorCode::kPayloadTooLarge), true},
      {"the server's rules no longer let the poster post", EngineError::not_permitted(), true},
      {"the room is none this device can post to any more", EngineError::invalid_input("room"), true},
      {"the group could not encrypt", EngineError::crypto(), true},
      {"no answer", EngineError::relay_unreachable(), false},
      {"the relay failed: it may have kept the post", EngineError::relay(RelayErrorCode::kInternal), false},
      {"the relay asked to wait", EngineError::relay(RelayErrorCode::kRateLimited), false},
      {"a reply that does not verify", EngineError::relay_untrusted(), false},
      {"this device's store failed", EngineError::storage(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    EXPECT_EQ(refused_for_good(row.error), row.for_good);
    if (!row.for_good) continue;
    PendingPost kept;
    set_pending_post_error(kept, row.error);
    auto read = PendingPost::from_versioned(kept.to_versioned());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->failed);
    EXPECT_EQ(pending_post_error(*read), std::optional<EngineError>(row.error));
  }
  // A field the table lacks reads back as the request's.
  PendingPost other;
  set_pending_post_error(other, EngineError::invalid_input("emoji"));
  EXPECT_EQ(pending_post_error(other), std::optional<EngineError>(EngineError::invalid_input("request")));
  EXPECT_EQ(pending_post_error(PendingPost{}), std::nullopt) << "an open row holds no refusal";
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// shown is what m's page is handed for room: each message's text, with how
// far its sending got while the relay has not confirmed it.
std::vector<std::string> shown(GroupMember& m, const Id16& room) {
  auto list = load_room_message_list(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    const RoomMessage message = list->view(i);
    std::string line = message.content ? message.content->text : "<deleted>";
    for (const auto& [emoji, who] : message.reactions) line += " [" + emoji + "]";
    if (const MessageList::Delivery* d = list->delivery(i)) {
      line += d->failed ? " (failed: " + std::string(d->error ? d->error->code() : "?") + ")" : " (sending)";
    }
    out.push_back(std::move(line));
  }
  return out;
}

// restart drops m's engine and opens the installation again from its
// files, as the program does after a crash or a quit.
void restart(ConversationWorld& w, GroupMember& m) {
  m.engine.reset();
  EngineConfig config;
  config.data_dir = m.dir->path();
  config.relay_url = w.server->base_url();
  config.relay_id = w.server->relay_id();
  config.vault_kdf = testing::kTestKdf;
  m.engine = Engine::create(std::move(config), w.ack_switches[&m], w.clock);
  SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, testing::make_session(*m.engine, m.seed, 0, m.device));
}

bool room_changed(const std::vector<EngineEvent>& events, const Id16& room) {
  for (const EngineEvent& e : events) {
    if (const auto* r = std::get_if<event::RoomChanged>(&e); r != nullptr && r->room == room) return true;
  }
  return false;
}

// LostAnswer is one way the answer to a post's first send goes missing.
struct LostAnswer {
  const char* why;
  FaultMode fault;
  // kept: the relay kept the post although the sender heard no success.
  bool kept;
  // restart: the sender stops before it hears back and is opened again.
  bool restart;
  // by_hand: the user sends it again before the sender's next pass.
  bool by_hand;
};

std::vector<LostAnswer> lost_answers() {
  return {
      {"the relay keeps the post and the reply is lost", FaultMode::dropped_connection(), true, false, false},
      {"the relay fails before it keeps the post", FaultMode::with_status(502), false, false, false},
      {"the relay keeps the post and the sender stops before the reply", FaultMode::dropped_connection(), true, true,
       false},
      {"the relay fails, and the sender stops and opens again", FaultMode::with_status(502), false, true, false},
      {"the reply is lost and the user sends it again before the pass", FaultMode::dropped_connection(), true, false,
       true},
  };
}

// The direct room of A (devices A1 and A2) and B (devices B1 and B2).
struct Friends {
  Friends() {
    a2 = &w.add_device("person_a", &w[0]);
    b2 = &w.add_device("person_b", &w[1]);
    w.publish_all();
    w.befriend_all();
    room = rooms::dm_room_id(a1.identity, b1.identity);
  }
  ConversationWorld w{2};
  GroupMember& a1 = w[0];
  GroupMember& b1 = w[1];
  GroupMember* a2 = nullptr;
  GroupMember* b2 = nullptr;
  Id16 room{};
};

TEST(PendingPosts, ADirectMessageWhoseAnswerIsLostShowsOnceOnEveryDevice) {
  for (const LostAnswer& row : lost_answers()) {
    SCOPED_TRACE(row.why);
    Friends f;
    ConversationWorld& w = f.w;
    const std::vector<std::string> nothing;
    const std::vector<std::string> hello{"hello"};

    FaultMode fault = row.fault;
    w.server->set_fault(RouteId::kPostMailboxDelivery, fault.for_times(1));
    auto sent = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
    w.server->clear_faults();
    ASSERT_TRUE(sent.has_value()) << sent.error().code();
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello (sending)"}) << "kept before it left";
    if (row.restart) {
      restart(w, f.a1);
      EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello (sending)"}) << "kept across the restart";
    }
    for (GroupMember* b : {&f.b1, f.b2}) {
      w.mailbox_pass(*b);
      EXPECT_EQ(shown(*b, f.room), row.kept ? hello : nothing);
    }
    w.mailbox_pass(*f.a2);
    EXPECT_EQ(shown(*f.a2, f.room), nothing) << "own devices get the confirmed operation only";

    if (row.by_hand) {
      ASSERT_TRUE(resend_message(*f.a1.engine, f.room, *sent).has_value());
    } else {
      const std::vector<EngineEvent> events = w.mailbox_pass(f.a1);
      EXPECT_TRUE(room_changed(events, f.room)) << "the page hears that the post went out";
    }
    EXPECT_EQ(shown(f.a1, f.room), hello);
    for (GroupMember* d : {&f.b1, f.b2, f.a2}) {
      w.mailbox_pass(*d);
      EXPECT_EQ(shown(*d, f.room), hello) << "once";
    }

    // Nothing is left to send: a later pass delivers nothing, and the next
    // message follows on every device.
    const uint64_t deliveries = w.server->requests(RouteId::kPostMailboxDelivery);
    w.mailbox_pass(f.a1);
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries);
    ASSERT_TRUE(post_message(*f.a1.engine, f.room, text("after"), std::nullopt, {}).has_value());
    for (GroupMember* d : {&f.b1, f.b2, f.a2}) {
      w.mailbox_pass(*d);
      EXPECT_EQ(shown(*d, f.room), (std::vector<std::string>{"hello", "after"}));
    }
    EXPECT_EQ(shown(f.a1, f.room), (std::vector<std::string>{"hello", "after"}));
  }
}

// conversation starts a group of w[0] with the given identities and lets
// every device of theirs join through its mailbox pass.
Id16 conversation(ConversationWorld& w, std::vector<GroupMember*> with) {
  std::vector<Key32> ids;
  for (GroupMember* m : with) ids.push_back(m->identity);
  auto room = create_group(*w[0].engine, ids, "chat");
  EXPECT_TRUE(room.has_value()) << (room ? "" : std::string(room.error().code()));
  if (!room) return Id16{};
  for (GroupMember* m : with) {
    for (GroupMember* d : w.devices_of(*m)) w.mailbox_pass(*d);
  }
  return *room;
}

// A group of A, B (devices B1 and B2) and C.
struct Group {
  Group() {
    b2 = &w.add_device("person_b", &w[1]);
    w.publish_all();
    w.befriend_all();
    room = conversation(w, {&w[1], &w[2]});
  }
  ConversationWorld w{3};
  GroupMember& a = w[0];
  GroupMember* b2 = nullptr;
  Id16 room{};
  std::vector<GroupMember*> others() { return {&w[1], b2, &w[2]}; }
};

TEST(PendingPosts, AGroupPostWhoseAnswerIsLostShowsOnceOnEveryDevice) {
  for (const LostAnswer& row : lost_answers()) {
    SCOPED_TRACE(row.why);
    Group g;
    ConversationWorld& w = g.w;
    const std::vector<std::string> nothing;
    const std::vector<std::string> hello{"hello"};

    FaultMode fault = row.fault;
    w.server->set_fault(RouteId::kPostGroupMessage, fault.for_times(1));
    auto sent = post_message(*g.a.engine, g.room, text("hello"), std::nullopt, {});
    w.server->clear_faults();
    ASSERT_TRUE(sent.has_value()) << sent.error().code();
    EXPECT_EQ(shown(g.a, g.room), std::vector<std::string>{"hello (sending)"});
    if (row.restart) {
      restart(w, g.a);
      EXPECT_EQ(shown(g.a, g.room), std::vector<std::string>{"hello (sending)"});
    }
    for (GroupMember* m : g.others()) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, g.room), row.kept ? hello : nothing);
    }

    if (row.by_hand) {
      ASSERT_TRUE(resend_message(*g.a.engine, g.room, *sent).has_value());
    } else {
      EXPECT_TRUE(room_changed(w.mailbox_pass(g.a), g.room));
    }
    EXPECT_EQ(shown(g.a, g.room), hello);
    for (GroupMember* m : g.others()) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, g.room), hello) << "once";
    }

    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    w.mailbox_pass(g.a);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts) << "nothing left to send";
    ASSERT_TRUE(post_message(*g.a.engine, g.room, text("after"), std::nullopt, {}).has_value());
    for (GroupMember* m : g.others()) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, g.room), (std::vector<std::string>{"hello", "after"}));
    }
  }
}

TEST(PendingPosts, ADirectMessageRefusedForGoodShowsFailedUntilSentAgainOrRemoved) {
  Friends f;
  ConversationWorld& w = f.w;
  // B's relay refuses the token A delivers with, as it does once B has
  // ended the friendship.
  w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
  auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
  ASSERT_TRUE(hello.has_value()) << "the message is kept, failed";
  auto gone = post_message(*f.a1.engine, f.room, text("gone"), std::nullopt, {});
  ASSERT_TRUE(gone.has_value());
  const std::vector<std::string> both_failed{"hello (failed: no_device_to_reach)", "gone (failed: no_device_to_reach)"};
  EXPECT_EQ(shown(f.a1, f.room), both_failed);

  // An operation of another kind refused for good is taken back.
  auto reacted = post_op(*f.a1.engine, f.room, records::room_op::React{*hello, "+1", std::nullopt});
  ASSERT_FALSE(reacted.has_value());
  EXPECT_EQ(reacted.error(), EngineError::no_device_to_reach());
  EXPECT_EQ(shown(f.a1, f.room), both_failed) << "no reaction";

  // Passes leave failed posts alone; a restart keeps them failed.
  const uint64_t deliveries = w.server->requests(RouteId::kPostMailboxDelivery);
  w.mailbox_pass(f.a1);
  EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries);
  restart(w, f.a1);
  EXPECT_EQ(shown(f.a1, f.room), both_failed);

  // Sent again while the refusal stands: refused again, still failed.
  auto again = resend_message(*f.a1.engine, f.room, *hello);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), EngineError::no_device_to_reach());
  EXPECT_EQ(shown(f.a1, f.room), both_failed);

  // Removed: it leaves this device's room; nobody else ever had it.
  ASSERT_TRUE(discard_message(*f.a1.engine, f.room, *gone).has_value());
  EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello (failed: no_device_to_reach)"});
  EXPECT_EQ(discard_message(*f.a1.engine, f.room, *gone).error(), EngineError::invalid_input("message"))
      << "removed once";

  // Once the relay takes the token again, sending it again reaches every
  // device once; only a failed message can be removed.
  w.server->clear_faults();
  ASSERT_TRUE(resend_message(*f.a1.engine, f.room, *hello).has_value());
  EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello"});
  EXPECT_EQ(discard_message(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"));
  EXPECT_EQ(resend_message(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"))
      << "nothing is left to send again";
  for (GroupMember* d : {&f.b1, f.b2, f.a2}) {
    w.mailbox_pass(*d);
    EXPECT_EQ(shown(*d, f.room), std::vector<std::string>{"hello"});
  }
}

TEST(PendingPosts, AGroupPostRefusedAfterEveryCatchUpShowsFailedAndIsSentOnceAgain) {
  Group g;
  ConversationWorld& w = g.w;
  w.server->set_fault(RouteId::kPostGroupMessage, refusal(401, RelayErrorCode::kUnauthorized));
  auto sent = post_message(*g.a.engine, g.room, text("hello"), std::nullopt, {});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(shown(g.a, g.room), std::vector<std::string>{"hello (failed: relay)"});
  w.mailbox_pass(g.a);
  w.server->clear_faults();
  for (GroupMember* m : g.others()) {
    w.mailbox_pass(*m);
    EXPECT_EQ(shown(*m, g.room), std::vector<std::string>{});
  }

  ASSERT_TRUE(resend_message(*g.a.engine, g.room, *sent).has_value());
  EXPECT_EQ(shown(g.a, g.room), std::vector<std::string>{"hello"});
  for (GroupMember* m : g.others()) {
    w.mailbox_pass(*m);
    EXPECT_EQ(shown(*m, g.room), std::vector<std::string>{"hello"});
  }
}

}  // namespace
}  // namespace orv::engine
