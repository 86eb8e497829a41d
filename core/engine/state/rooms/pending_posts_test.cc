// Posts the relay has not confirmed, between real engines over the test
// relay on 127.0.0.1: the sender keeps each post before it leaves and shows
// it at once; a post whose answer never came (the relay kept it and the
// reply was lost, or it failed without keeping it, or the sender stopped
// before it heard back and was opened again from its files) is sent again
// by the sender's next pass and shows once on every device; a post the
// relay refuses for good shows failed, and is sent again or removed by
// hand.
#include "core/base/bytes.h"
#include "core/engine/state/rooms/pending_posts.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/killing_relay.h"
#include "core/engine/testing/server_world.h"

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
  row.tries = 3;
  row.trying_since_ms = 259;
  row.next_try_ms = 300;
  row.maybe_delivered = true;
  row.audience = std::vector<Key32>{Key32{0x22}};
  row.delete_refused = true;
  // Version 1, the room, failed, the kind, the relay's code and the field,
  // kept_at as a varint, the operation with its length; then the tries,
  // trying_since and next_try as varints, maybe_delivered, and the audience
  // present, one identity long; then delete_refused.
  const std::string first = "01" "11000000000000000000000000000000" "01" "15" "01" "00" "8202" "02aabb";
  const std::string second =
      "03" "8302" "ac02" "01" "01" "01" "2200000000000000000000000000000000000000000000000000000000000000";
  EXPECT_EQ(hex_encode(row.to_versioned()), first + second + "01");
  auto back = PendingPost::from_versioned(row.to_versioned());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, row);

  // A row written before the tries were recorded still reads: never tried,
  // trying since it was kept, due at once, with no audience.
  auto old = PendingPost::from_versioned(hex_decode(first).value());
  ASSERT_TRUE(old.has_value());
  PendingPost expected = row;
  expected.tries = 0;
  expected.trying_since_ms = 258;
  expected.next_try_ms = 0;
  expected.maybe_delivered = false;
  expected.audience.reset();
  expected.delete_refused = false;
  EXPECT_EQ(*old, expected);
  // One written before refused deletions were recorded reads as none.
  auto before_deletions = PendingPost::from_versioned(hex_decode(first + second).value());
  ASSERT_TRUE(before_deletions.has_value());
  PendingPost unrefused = row;
  unrefused.delete_refused = false;
  EXPECT_EQ(*before_deletions, unrefused);
  // The second line comes whole or not at all.
  EXPECT_FALSE(PendingPost::from_versioned(hex_decode(first + "03").value()).has_value());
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
      if (!d->failed) {
        line += " (sending)";
      } else {
        line += " (failed: " + std::string(d->error ? d->error->code() : "?") +
                (d->maybe_delivered ? ", others may have it" : "") +
                (d->delete_refused ? ", cannot be deleted for everyone)" : ")");
      }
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

// A first send that never carried the message: the friend's device list
// could not be fetched, so nothing was sealed or delivered. The message is
// being sent, or ends failed as one nobody has, never as one that may have
// reached them, and leaves this device alone when removed.
TEST(PendingPosts, ADirectMessageNoRequestCarriedIsNeverShownAsOneThatMayHaveReachedThem) {
  struct Row {
    const char* why;
    FaultMode fault;
    // ends: the tries end failed once past the bound (a relay that cannot
    // be reached at all never ends a post).
    bool ends;
  };
  const Row rows[] = {
      {"the relay fails to serve the friend's device list", refusal(500, RelayErrorCode::kInternal), true},
      {"the connection drops before the list comes", FaultMode::dropped_connection(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Friends f;
    ConversationWorld& w = f.w;
    const uint64_t deliveries = w.server->requests(RouteId::kPostMailboxDelivery);
    w.server->set_fault(RouteId::kGetDeviceList, row.fault);
    auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
    ASSERT_TRUE(hello.has_value()) << hello.error().code();
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello (sending)"});

    // The tries go on past the bound, each ending before anything carries
    // the message.
    w.clock->advance(kKeptPostGiveUpMs);
    w.mailbox_pass(f.a1);
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries) << "nothing was ever delivered";
    const std::vector<std::string> after{row.ends ? "hello (failed: relay)" : "hello (sending)"};
    EXPECT_EQ(shown(f.a1, f.room), after);
    restart(w, f.a1);
    EXPECT_EQ(shown(f.a1, f.room), after) << "the same after a restart";
    w.server->clear_faults();
    for (GroupMember* b : {&f.b1, f.b2}) {
      w.mailbox_pass(*b);
      EXPECT_EQ(shown(*b, f.room), std::vector<std::string>{});
    }

    if (row.ends) {
      // Nobody has it: it leaves this device, and nothing goes out.
      ASSERT_TRUE(discard_message(*f.a1.engine, f.room, *hello).has_value());
      EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{});
      w.mailbox_pass(f.a1);
      EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries);
      continue;
    }
    // Once the list comes, the next pass sends it, once.
    w.mailbox_pass(f.a1);
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello"});
    for (GroupMember* d : {&f.b1, f.b2, f.a2}) {
      w.mailbox_pass(*d);
      EXPECT_EQ(shown(*d, f.room), std::vector<std::string>{"hello"});
    }
  }
}

// reopen_from drops m's engine and opens it again over the folder `dir`
// with `relay`, as the program does when it starts again over what a
// killed process left.
void reopen_from(ConversationWorld& w, GroupMember& m, std::shared_ptr<relay::RelayApi> relay,
                 std::unique_ptr<testing::TempDir> dir = nullptr) {
  m.engine.reset();
  if (dir) m.dir = std::move(dir);
  EngineConfig config;
  config.data_dir = m.dir->path();
  config.relay_url = w.server->base_url();
  config.relay_id = w.server->relay_id();
  config.vault_kdf = testing::kTestKdf;
  m.engine = Engine::create(std::move(config), std::move(relay), w.clock);
  SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, testing::make_session(*m.engine, m.seed, 0, m.device));
}

// A1's process dies just before each request of a post in turn, and starts
// again over the files it left. The mark that the message may have reached
// them is written before the delivery leaves, so a process killed in
// between shows it; one killed before it never does. Whatever the kill,
// the message ends on every device once when sent again.
TEST(PendingPosts, ADirectMessageKilledBeforeEachRequestShowsTheMarkOnlyOnceADeliveryMayHaveLeft) {
  bool covered_all = false;
  bool killed_before_delivery = false;
  bool killed_before_list = false;
  for (uint64_t n = 1; n < 24 && !covered_all; ++n) {
    Friends f;
    ConversationWorld& w = f.w;
    auto copy = std::make_unique<testing::TempDir>();
    const std::string from = f.a1.dir->path();
    const std::string to = copy->path();
    auto killer = std::make_shared<testing::KillingRelay>(w.ack_switches[&f.a1],
                                                           [&] { testing::copy_folder_as_left(from, to); });
    reopen_from(w, f.a1, killer);
    killer->arm_before(n);
    auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
    if (!killer->died()) {
      ASSERT_TRUE(hello.has_value());
      covered_all = true;
      break;
    }
    ASSERT_TRUE(hello.has_value()) << "kept before any request";
    const std::string at = killer->killed_at();
    SCOPED_TRACE("killed before request " + std::to_string(n) + ", " + at);
    const bool delivered_first = [&] {
      w.mailbox_pass(f.b1);
      return shown(f.b1, f.room) == std::vector<std::string>{"hello"};
    }();
    reopen_from(w, f.a1, w.ack_switches[&f.a1], std::move(copy));
    if (delivered_first) {
      // Killed after the relay took it: only the copies for A's own
      // devices and the keys were left to do.
      EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello"});
      continue;
    }
    const bool at_delivery = at == "post_mailbox_delivery";
    killed_before_delivery = killed_before_delivery || at_delivery;
    killed_before_list = killed_before_list || at == "get_device_list";
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello (sending)"});

    // B's relay refuses A's token from now on: the resend is refused for
    // good, and the message ends failed, marked as it was left.
    w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
    w.clock->advance(kKeptPostLongestWaitMs);
    w.mailbox_pass(f.a1);
    EXPECT_EQ(shown(f.a1, f.room),
              std::vector<std::string>{at_delivery ? "hello (failed: no_device_to_reach, others may have it)"
                                                   : "hello (failed: no_device_to_reach)"});
    w.server->clear_faults();
    ASSERT_TRUE(resend_message(*f.a1.engine, f.room, *hello).has_value());
    for (GroupMember* d : {&f.a1, &f.b1, f.b2, f.a2}) {
      w.mailbox_pass(*d);
      EXPECT_EQ(shown(*d, f.room), std::vector<std::string>{"hello"}) << "once";
    }
  }
  EXPECT_TRUE(covered_all);
  EXPECT_TRUE(killed_before_delivery) << "no kill fell between the mark and the delivery";
  EXPECT_TRUE(killed_before_list) << "no kill fell before the friend's device list";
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

// field_of is the field an InvalidInput names, "" for any other error.
std::string field_of(const std::optional<EngineError>& e) {
  return e && e->kind() == EngineErrorKind::kInvalidInput ? std::string(e->field()) : std::string();
}

TEST(PendingPosts, APostWhoseTriesKeepEndingOpenBacksOffThenEndsFailedWithItsLastError) {
  Friends f;
  ConversationWorld& w = f.w;
  // The relay fails every delivery: it keeps nothing, but its answer leaves
  // that open to the sender.
  w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(500, RelayErrorCode::kInternal));
  auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
  ASSERT_TRUE(hello.has_value());
  auto gone = post_message(*f.a1.engine, f.room, text("gone"), std::nullopt, {});
  ASSERT_TRUE(gone.has_value());
  const std::vector<std::string> sending{"hello (sending)", "gone (sending)"};
  EXPECT_EQ(shown(f.a1, f.room), sending);
  EXPECT_EQ(discard_message(*f.a1.engine, f.room, *gone).error(), EngineError::invalid_input("message"))
      << "a post still being sent may reach the relay yet";

  // Each pass sends only what is due, and each try that ends open makes
  // the next wait longer, up to the longest.
  auto deliveries = [&] { return w.server->requests(RouteId::kPostMailboxDelivery); };
  uint64_t before = deliveries();
  w.mailbox_pass(f.a1);
  EXPECT_EQ(deliveries(), before) << "the first wait is not over";
  uint64_t waited = 0;
  uint64_t per_try = 0;
  for (uint32_t tries = 1; tries <= 10; ++tries) {
    SCOPED_TRACE("after try " + std::to_string(tries));
    const uint64_t wait = kept_post_wait(tries);
    EXPECT_LE(wait, kKeptPostLongestWaitMs);
    if (tries > 1) {
      EXPECT_GE(wait, kept_post_wait(tries - 1));
    }
    w.clock->advance(wait - 1);
    before = deliveries();
    w.mailbox_pass(f.a1);
    EXPECT_EQ(deliveries(), before) << "not due yet";
    w.clock->advance(1);
    w.mailbox_pass(f.a1);
    if (tries == 1) per_try = deliveries() - before;
    EXPECT_GT(per_try, 0u);
    EXPECT_EQ(deliveries() - before, per_try) << "both posts, once each";
    EXPECT_EQ(shown(f.a1, f.room), sending);
    waited += wait;
  }
  EXPECT_EQ(kept_post_wait(10), kKeptPostLongestWaitMs) << "the waits stop growing";
  ASSERT_LT(waited, kKeptPostGiveUpMs);

  // The first try past the bound ends both, with the last try's error;
  // the relay may have kept them, as far as the sender can tell.
  w.clock->advance(kKeptPostGiveUpMs - waited);
  const std::vector<EngineEvent> events = w.mailbox_pass(f.a1);
  EXPECT_TRUE(room_changed(events, f.room)) << "the page hears that they failed";
  const std::vector<std::string> failed{"hello (failed: relay, others may have it)",
                                        "gone (failed: relay, others may have it)"};
  EXPECT_EQ(shown(f.a1, f.room), failed);
  auto list = load_room_message_list(*f.a1.engine, f.room);
  ASSERT_TRUE(list.has_value());
  ASSERT_NE(list->delivery(0), nullptr);
  EXPECT_EQ(list->delivery(0)->error, std::optional<EngineError>(EngineError::relay(RelayErrorCode::kInternal)));

  // Failed posts are never sent by the passes, however long they wait.
  before = deliveries();
  w.clock->advance(kKeptPostGiveUpMs);
  w.mailbox_pass(f.a1);
  restart(w, f.a1);
  w.mailbox_pass(f.a1);
  EXPECT_EQ(deliveries(), before);
  EXPECT_EQ(shown(f.a1, f.room), failed);

  // Once the relay takes deliveries again, "Send again" sends it once at
  // once, and "Remove" takes the other off both sides.
  w.server->clear_faults();
  ASSERT_TRUE(resend_message(*f.a1.engine, f.room, *hello).has_value());
  ASSERT_TRUE(discard_message(*f.a1.engine, f.room, *gone).has_value());
  EXPECT_EQ(shown(f.a1, f.room), (std::vector<std::string>{"hello", "<deleted>"}));
  for (GroupMember* d : {&f.b1, f.b2}) {
    w.mailbox_pass(*d);
    std::vector<std::string> seen = shown(*d, f.room);
    std::erase(seen, "<deleted>");
    EXPECT_EQ(seen, std::vector<std::string>{"hello"}) << "once, and nothing of the removed one";
  }
}

// once_lost is a fault that drops the connection after the relay handled
// the request, once: the relay keeps the post and the sender hears nothing.
FaultMode once_lost() {
  FaultMode fault = FaultMode::dropped_connection();
  fault.for_times(1);
  return fault;
}

TEST(PendingPosts, APostTheRelayMayHoldIsNeverShownAsNeverSentAndRemovingItKeepsTheSidesAgreeing) {
  Friends f;
  ConversationWorld& w = f.w;
  w.server->set_fault(RouteId::kPostMailboxDelivery, once_lost());
  auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
  ASSERT_TRUE(hello.has_value());
  w.server->set_fault(RouteId::kPostMailboxDelivery, once_lost());
  ASSERT_TRUE(post_op(*f.a1.engine, f.room, records::room_op::React{*hello, "+1", std::nullopt}).has_value());
  w.server->clear_faults();
  EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"hello [+1] (sending)"});
  for (GroupMember* b : {&f.b1, f.b2}) {
    w.mailbox_pass(*b);
    EXPECT_EQ(shown(*b, f.room), std::vector<std::string>{"hello [+1]"}) << "the relay kept both";
  }

  // B's relay refuses A's token from now on, as it does once B has ended
  // the friendship: the resends are refused for good. The message is
  // failed but may be on the other side; the reaction, which may be there
  // too, is not taken back.
  w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
  EXPECT_TRUE(room_changed(w.mailbox_pass(f.a1), f.room));
  const std::vector<std::string> maybe{"hello [+1] (failed: no_device_to_reach, others may have it)"};
  EXPECT_EQ(shown(f.a1, f.room), maybe);
  restart(w, f.a1);
  EXPECT_EQ(shown(f.a1, f.room), maybe) << "for good";

  // Removing it deletes it for everyone. While B cannot be reached the
  // deletion is refused with the reason and nothing changes on either side,
  // but that it is told it could not be deleted for everyone.
  auto removed = discard_message(*f.a1.engine, f.room, *hello);
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), EngineError::no_device_to_reach());
  EXPECT_EQ(shown(f.a1, f.room),
            std::vector<std::string>{
                "hello [+1] (failed: no_device_to_reach, others may have it, cannot be deleted for everyone)"});
  w.mailbox_pass(f.b1);
  EXPECT_EQ(shown(f.b1, f.room), std::vector<std::string>{"hello [+1]"});

  // Once it can be: gone from every device alike.
  w.server->clear_faults();
  ASSERT_TRUE(discard_message(*f.a1.engine, f.room, *hello).has_value());
  const std::vector<std::string> on_a1 = shown(f.a1, f.room);
  ASSERT_EQ(on_a1.size(), 1u);
  EXPECT_EQ(on_a1[0].rfind("<deleted>", 0), 0u) << on_a1[0];
  for (GroupMember* d : {&f.b1, f.b2}) {
    w.mailbox_pass(*d);
    EXPECT_EQ(shown(*d, f.room), on_a1);
  }
  // A's other device was never handed the unconfirmed message, and does not
  // show it now either.
  w.mailbox_pass(*f.a2);
  for (const std::string& line : shown(*f.a2, f.room)) EXPECT_EQ(line.find("hello"), std::string::npos) << line;
  EXPECT_EQ(discard_message(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"))
      << "nothing is left to remove";
}

// A failed message others may have is deleted for everyone; the Delete's
// first send is left open, and a later pass settles it. Refused for good,
// the message is back as it was, failed and marked, and can then be removed
// from this device only; taken (or ended as sent), it stays deleted and
// nothing of it is left to send.
TEST(PendingPosts, ADeletionForEveryoneRefusedLaterLeavesTheMessageAsItWasBefore) {
  struct Row {
    const char* why;
    // The Delete's first send: the friend's device list cannot be fetched
    // (nothing carries it), or its delivery is kept and the reply lost.
    test_relay::RouteId route;
    FaultMode first;
    bool refused;  // the Delete ends refused for good and is taken back
  };
  const Row rows[] = {
      {"no device list, then refused", RouteId::kGetDeviceList, refusal(500, RelayErrorCode::kInternal), true},
      {"kept and the reply lost, then refused", RouteId::kPostMailboxDelivery, once_lost(), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    Friends f;
    ConversationWorld& w = f.w;
    w.server->set_fault(RouteId::kPostMailboxDelivery, once_lost());
    auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
    ASSERT_TRUE(hello.has_value());
    w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
    w.clock->advance(kKeptPostLongestWaitMs);
    w.mailbox_pass(f.a1);
    const std::string marked = "hello (failed: no_device_to_reach, others may have it";
    ASSERT_EQ(shown(f.a1, f.room), std::vector<std::string>{marked + ")"});

    w.server->clear_faults();
    w.server->set_fault(row.route, row.first);
    ASSERT_TRUE(discard_message(*f.a1.engine, f.room, *hello).has_value());
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"<deleted>"}) << "deleted while it is being sent";
    restart(w, f.a1);
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"<deleted>"});

    // B's relay refuses A's token from now on.
    w.server->clear_faults();
    w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
    w.clock->advance(kKeptPostLongestWaitMs);
    EXPECT_TRUE(room_changed(w.mailbox_pass(f.a1), f.room));
    if (!row.refused) {
      // The relay holds the Delete: it stays, and the message's row with
      // the Delete's is gone.
      EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{"<deleted>"});
      EXPECT_EQ(discard_message(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"));
      w.server->clear_faults();
      w.mailbox_pass(f.b1);
      EXPECT_EQ(shown(f.b1, f.room), std::vector<std::string>{"<deleted>"});
      continue;
    }
    const std::vector<std::string> back{marked + ", cannot be deleted for everyone)"};
    EXPECT_EQ(shown(f.a1, f.room), back) << "as it was before the deletion, marked";
    restart(w, f.a1);
    EXPECT_EQ(shown(f.a1, f.room), back);

    // It cannot be deleted for everyone: it may be removed from this device
    // alone, sending nothing.
    const uint64_t deliveries = w.server->requests(RouteId::kPostMailboxDelivery);
    ASSERT_TRUE(remove_message_here(*f.a1.engine, f.room, *hello).has_value());
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries);
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{});
    restart(w, f.a1);
    w.mailbox_pass(f.a1);
    EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{});
    EXPECT_EQ(w.server->requests(RouteId::kPostMailboxDelivery), deliveries);
    w.server->clear_faults();
    w.mailbox_pass(f.b1);
    EXPECT_EQ(shown(f.b1, f.room), std::vector<std::string>{"hello"}) << "what B had stays";
  }
}

// A Delete refused for good at once (the friendship ended, so the room is
// no friend's any more) leaves the message failed and marked; it can then
// be removed from this device.
TEST(PendingPosts, AMessageThatCannotBeDeletedForEveryoneIsRemovedFromThisDevice) {
  Friends f;
  ConversationWorld& w = f.w;
  w.server->set_fault(RouteId::kPostMailboxDelivery, once_lost());
  auto hello = post_message(*f.a1.engine, f.room, text("hello"), std::nullopt, {});
  ASSERT_TRUE(hello.has_value());
  w.server->set_fault(RouteId::kPostMailboxDelivery, refusal(401, RelayErrorCode::kUnauthorized));
  w.clock->advance(kKeptPostLongestWaitMs);
  w.mailbox_pass(f.a1);
  const std::string marked = "hello (failed: no_device_to_reach, others may have it";
  ASSERT_EQ(shown(f.a1, f.room), std::vector<std::string>{marked + ")"});
  EXPECT_EQ(remove_message_here(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"))
      << "one others may have is deleted for everyone first";

  // The friendship ends on A's side: the room is no friend's any more.
  w.server->clear_faults();
  ASSERT_TRUE(remove_friend(*f.a1.engine, records::hex32_string(f.b1.identity)).has_value());
  auto refused = discard_message(*f.a1.engine, f.room, *hello);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EngineError::invalid_input("room"));
  const std::vector<std::string> undeletable{marked + ", cannot be deleted for everyone)"};
  EXPECT_EQ(shown(f.a1, f.room), undeletable);
  restart(w, f.a1);
  EXPECT_EQ(shown(f.a1, f.room), undeletable);
  ASSERT_TRUE(remove_message_here(*f.a1.engine, f.room, *hello).has_value());
  EXPECT_EQ(shown(f.a1, f.room), std::vector<std::string>{});
  EXPECT_EQ(remove_message_here(*f.a1.engine, f.room, *hello).error(), EngineError::invalid_input("message"))
      << "removed once";
}

TEST(PendingPosts, AGroupPostSentAgainNeverReachesSomeoneWhoJoinedAfterIt) {
  struct Row {
    const char* why;
    FaultMode fault;
    bool kept;  // the relay kept the first try
  };
  const Row rows[] = {
      {"the relay keeps the post and the reply is lost", once_lost(), true},
      {"the relay fails before it keeps the post", FaultMode::with_status(502).for_times(1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    ConversationWorld w{4};
    GroupMember& a = w[0];
    GroupMember* b2 = &w.add_device("person_b", &w[1]);
    GroupMember& d = w[3];
    w.publish_all();
    w.befriend_all();
    const Id16 room = conversation(w, {&w[1], &w[2]});
    const std::vector<GroupMember*> old_members{&w[1], b2, &w[2]};

    w.server->set_fault(RouteId::kPostGroupMessage, row.fault);
    auto sent = post_message(*a.engine, room, text("hello"), std::nullopt, {});
    w.server->clear_faults();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(shown(a, room), std::vector<std::string>{"hello (sending)"});

    // D joins before A's next pass.
    ASSERT_TRUE(add_to_group(*a.engine, room, {d.identity}).has_value());
    for (GroupMember* m : w.devices_of(d)) w.mailbox_pass(*m);
    for (GroupMember* m : old_members) w.mailbox_pass(*m);

    const std::vector<EngineEvent> events = w.mailbox_pass(a);
    const std::vector<std::string> first = row.kept ? std::vector<std::string>{"hello"} : std::vector<std::string>{};
    for (GroupMember* m : old_members) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, room), first) << "what the first try left, once";
    }
    for (GroupMember* m : w.devices_of(d)) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, room), std::vector<std::string>{}) << "nothing made before D joined";
    }
    EXPECT_TRUE(room_changed(events, room));
    EXPECT_EQ(shown(a, room), std::vector<std::string>{"hello (failed: invalid_input, others may have it)"});
    auto list = load_room_message_list(*a.engine, room);
    ASSERT_TRUE(list.has_value());
    ASSERT_NE(list->delivery(0), nullptr);
    EXPECT_EQ(field_of(list->delivery(0)->error), "members");

    // The passes leave it; "Send again" sends it to the group as it is now,
    // as the user asked, D included, and once to everyone.
    const uint64_t posts = w.server->requests(RouteId::kPostGroupMessage);
    w.clock->advance(kKeptPostLongestWaitMs);
    w.mailbox_pass(a);
    EXPECT_EQ(w.server->requests(RouteId::kPostGroupMessage), posts);
    ASSERT_TRUE(resend_message(*a.engine, room, *sent).has_value());
    EXPECT_EQ(shown(a, room), std::vector<std::string>{"hello"});
    for (GroupMember* m : old_members) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, room), std::vector<std::string>{"hello"});
    }
    for (GroupMember* m : w.devices_of(d)) {
      w.mailbox_pass(*m);
      EXPECT_EQ(shown(*m, room), std::vector<std::string>{"hello"});
    }
  }
}

TEST(PendingPosts, AChannelPostSentAgainNeverReachesSomeoneWhoJoinedTheServerAfterIt) {
  testing::ServerWorld w(3);
  GroupMember& o = w[0];
  GroupMember& a = w[1];
  GroupMember& b = w[2];
  const Id16 server = w.create_server(o, "Guild");
  ASSERT_TRUE(w.add_to_server(o, server, {&a}).has_value());
  w.run_passes();
  auto general = create_channel(*o.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
  ASSERT_TRUE(general.has_value()) << general.error().code();
  const Id16 room = *general;
  w.run_passes();

  // The relay keeps O's post and the reply is lost; B joins the server
  // before O's next pass.
  w.server->set_fault(RouteId::kPostGroupMessage, once_lost());
  auto sent = post_message(*o.engine, room, text("hello"), std::nullopt, {});
  w.server->clear_faults();
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  ASSERT_TRUE(w.add_to_server(o, server, {&b}).has_value());
  w.run_passes();

  EXPECT_EQ(shown(o, room), std::vector<std::string>{"hello (failed: invalid_input, others may have it)"});
  EXPECT_EQ(shown(a, room), std::vector<std::string>{"hello"}) << "once, from the first try";
  ASSERT_TRUE(load_room_message_list(*b.engine, room).has_value()) << "B is in the channel";
  EXPECT_EQ(shown(b, room), std::vector<std::string>{}) << "nothing made before B joined";
}

}  // namespace
}  // namespace orv::engine
