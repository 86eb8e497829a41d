// A friend request, its acceptance and a removal notice whatever answer is
// lost: real engines, two devices per account, over the test relay on
// 127.0.0.1, with the relay's fault modes losing a step's reply, and the
// process that made the step killed after each of its relay requests and
// started again over the files it left. Whatever happens, both people end
// in one state on every device: asked (and then friends who write to each
// other each way, on every device of both accounts), or strangers.
#include "core/engine/direct/befriending/kept_friend_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/direct/befriending/friend_requests.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/mailbox_delivery.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/state/sync/sync.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/testing/conversation_world.h"
#include "core/engine/testing/damaged_rows.h"
#include "core/engine/testing/killing_relay.h"

namespace orv::engine {
namespace {

using test_relay::FaultMode;
using test_relay::RouteId;
using testing::ConversationWorld;
using testing::GroupMember;
using testing::KillingRelay;

TEST(KeptFriendStepRecord, LayoutIsKnown) {
  records::Key32 token{};
  token.fill(0xab);
  records::FriendEntry removed;
  removed.username = "bo";
  removed.state = FriendState::kFriends;
  removed.token_a = records::Key32{};
  removed.token_a->fill(0xcd);
  removed.time_ms = 7;
  std::string ab, cd;
  for (int i = 0; i < 32; ++i) ab += "ab", cd += "cd";
  struct Case {
    const char* why;
    KeptStepWhat what;
    std::string head;
  };
  const Case cases[] = {
      {"an acceptance: its index, the token", kept_step::Accept{token}, "00" + ab},
      {"a request: its index, the token", kept_step::Request{token}, "01" + ab},
      // No key, the name, Friends, the token held, none handed over, the time.
      {"a removal: its index, the removed entry", kept_step::Remove{removed}, "02" "00" "02626f" "02" "01" + cd + "00" "07"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    KeptFriendStep row = new_kept_step(c.what, 258);
    row.tries = 2;
    row.next_try_ms = 300;
    row.maybe_sent = true;
    // Version 1, the step, then kept_at, tries and next_try as varints,
    // the flag.
    EXPECT_EQ(hex_encode(row.to_versioned()), "01" + c.head + "8202" + "02" + "ac02" + "01");
    auto back = KeptFriendStep::from_versioned(row.to_versioned());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, row);
  }
  // The waits double from five seconds up to a quarter of an hour.
  EXPECT_EQ(kept_step_wait(1), 5'000u);
  EXPECT_EQ(kept_step_wait(2), 10'000u);
  EXPECT_EQ(kept_step_wait(40), kKeptStepLongestWaitMs);
}

// named gives m's identity the username it registered with and publishes
// its profile card, so that friend requests find it by name.
void named(ConversationWorld& w, GroupMember& m) {
  auto published = m.with_session([&](UnlockedSession& s) {
    s.identity().account.state.username = *records::Username::parse(w.usernames[m.identity]);
    s.identity().account.state.display_name = w.usernames[m.identity];
    return publish_profile(*m.engine, s, {});
  });
  ASSERT_TRUE(published.has_value()) << published.error().display();
}

std::optional<FriendEntry> entry_for(GroupMember& m, const Key32& identity) {
  auto held = m.with_session([&](UnlockedSession& s) { return load_friend(*s.identity().store, identity); });
  EXPECT_TRUE(held.has_value());
  return held ? *held : std::nullopt;
}

size_t kept_rows(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) {
    auto listed = s.identity().store->kv_list(kKeptFriendStepsNs);
    EXPECT_TRUE(listed.has_value());
    return listed ? listed->size() : 0;
  });
}

// reopen drops m's engine and opens it again over m's folder (moved to
// `dir` first when given) with `relay`, as the program does when it starts
// again.
void reopen(ConversationWorld& w, GroupMember& m, std::shared_ptr<relay::RelayApi> relay,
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

// copy_as_left copies every file of a folder as it is now, which is what a
// process killed now leaves behind (SQLite rebuilds its shared-memory index).
void copy_as_left(const std::string& from, const std::string& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    const std::string name = e.path().filename().string();
    if (!e.is_regular_file() || name.ends_with("-shm")) continue;
    std::filesystem::copy_file(e.path(), std::filesystem::path(to) / name);
  }
}

// Two people of two devices each: X (X1, X2) asks, Y (Y1, Y2) accepts on Y1.
struct TwoAccounts {
  TwoAccounts() {
    w.publish_all();
    for (GroupMember* m : all()) named(w, *m);
    // Each account's devices see each other before anything is asked.
    for (int round = 0; round < 2; ++round) passes();
  }
  std::vector<GroupMember*> all() { return {&x1, &x2, &y1, &y2}; }
  void passes() {
    for (GroupMember* m : all()) w.mailbox_pass(*m);
  }
  // ask has X1 ask Y, and every device hear of it.
  void ask() {
    auto asked = send_friend_request(*x1.engine, "person_b");
    ASSERT_TRUE(asked.has_value()) << asked.error().display();
    passes();
    ASSERT_TRUE(entry_for(y1, x1.identity).has_value()) << "Y1 never got the request";
    ASSERT_EQ(entry_for(y1, x1.identity)->state, FriendState::kIncoming);
  }
  // settle runs the passes a while, the clock past every wait.
  void settle() {
    for (int round = 0; round < 3; ++round) {
      w.clock->advance(kKeptStepLongestWaitMs);
      passes();
    }
  }
  std::string name(const GroupMember& m) const {
    if (&m == &x1) return "X1";
    if (&m == &x2) return "X2";
    return &m == &y1 ? "Y1" : "Y2";
  }
  std::string hex(GroupMember& m) { return records::hex32_string(m.identity); }

  ConversationWorld w{2};
  GroupMember& x1 = w[0];
  GroupMember& y1 = w[1];
  GroupMember& x2 = w.add_device("person_a", &w[0]);
  GroupMember& y2 = w.add_device("person_b", &w[1]);
};

std::vector<std::string> texts(GroupMember& m, const Id16& room) {
  auto list = load_room_messages(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (const RoomMessage& msg : *list) out.push_back(msg.content ? msg.content->text : "<deleted>");
  return out;
}

// expect_friends_who_write checks that X and Y are friends on all four
// devices, and that a message from X1 and one from Y1 each reach every
// device of both accounts, neither left unsent on its sender.
void expect_friends_who_write(TwoAccounts& t) {
  for (GroupMember* m : t.all()) {
    const Key32& other = m->identity == t.x1.identity ? t.y1.identity : t.x1.identity;
    const auto e = entry_for(*m, other);
    ASSERT_TRUE(e.has_value()) << t.name(*m) << " lost the other";
    EXPECT_EQ(e->state, FriendState::kFriends) << t.name(*m);
  }
  const Id16 dm = rooms::dm_room_id(t.x1.identity, t.y1.identity);
  auto sent = post_message(*t.x1.engine, dm, Bytes{'x', '>', 'y'}, std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  sent = post_message(*t.y1.engine, dm, Bytes{'y', '>', 'x'}, std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  t.settle();
  for (GroupMember* m : t.all()) {
    const std::vector<std::string> shown = texts(*m, dm);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "x>y"), shown.end()) << "X's message missing on " << t.name(*m);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "y>x"), shown.end()) << "Y's message missing on " << t.name(*m);
  }
  for (GroupMember* m : {&t.x1, &t.y1}) {
    auto list = load_room_message_list(*m->engine, dm);
    ASSERT_TRUE(list.has_value());
    for (const MessageList::Delivery& d : list->deliveries) {
      ADD_FAILURE() << "a message still unsent on " << t.name(*m) << ": "
                    << (d.error ? std::string(d.error->code()) : std::string("sending"));
    }
  }
}

// The faults of a lost answer: the relay took the step and its reply was
// lost, or the relay failed or asked to wait without taking it.
struct LostAnswer {
  const char* why;
  FaultMode fault;
  // taken: the relay took the step although its reply was lost.
  bool taken;
};
std::vector<LostAnswer> lost_answers() {
  return {
      {"the connection cut after the relay took it", FaultMode::dropped_connection(), true},
      {"a reply cut short of its stated length", FaultMode::false_content_length(), true},
      {"the relay failing inside", testing::refusal(500, records::RelayErrorCode::kInternal), false},
      {"the relay asking to wait", testing::refusal(429, records::RelayErrorCode::kRateLimited), false},
  };
}

TEST(KeptAcceptance, ALostReplyIsSentAgainAndBothSidesWrite) {
  for (const LostAnswer& c : lost_answers()) {
    SCOPED_TRACE(c.why);
    TwoAccounts t;
    t.ask();
    const uint64_t before = t.w.server->requests(RouteId::kPostMailboxDelivery);
    FaultMode fault = c.fault;
    // The acceptance is the first delivery of the command.
    t.w.server->set_fault(RouteId::kPostMailboxDelivery, fault.for_times(1));
    auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
    t.w.server->clear_faults();
    ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
    EXPECT_EQ(accepted->state, FriendState::kFriends);
    EXPECT_GT(t.w.server->requests(RouteId::kPostMailboxDelivery), before);
    EXPECT_EQ(kept_rows(t.y1), 1u) << "the acceptance was not kept";

    // X hears of it only if the relay took it; Y's passes leave it alone
    // until the wait is over, then send it again, once.
    t.w.mailbox_pass(t.x1);
    EXPECT_EQ(entry_for(t.x1, t.y1.identity)->state, c.taken ? FriendState::kFriends : FriendState::kOutgoing);
    t.w.clock->advance(kept_step_wait(1) - 1);
    t.w.mailbox_pass(t.y1);
    EXPECT_EQ(kept_rows(t.y1), 1u);
    t.w.clock->advance(1);
    t.w.mailbox_pass(t.y1);
    EXPECT_EQ(kept_rows(t.y1), 0u) << "the acceptance was not sent again";
    const Key32 token_at_y = *entry_for(t.y1, t.x1.identity)->receive_token;
    t.passes();
    for (GroupMember* m : {&t.x1, &t.x2}) {
      const auto e = entry_for(*m, t.y1.identity);
      ASSERT_TRUE(e.has_value());
      ASSERT_TRUE(e->send_token.has_value());
      EXPECT_EQ(records::derive_bearer_token(*e->send_token), token_at_y)
          << "X holds another token than the one Y publishes";
    }
    expect_friends_who_write(t);
  }
}

TEST(KeptAcceptance, ARefusalForGoodPutsTheRequestBack) {
  TwoAccounts t;
  t.ask();
  t.w.server->set_fault(RouteId::kPostMailboxDelivery,
                        testing::refusal(400, records::RelayErrorCode::kInvalidRequest).for_times(1));
  auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
  t.w.server->clear_faults();
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().kind(), records::EngineErrorKind::kRelay);
  EXPECT_EQ(kept_rows(t.y1), 0u);
  const auto waiting = entry_for(t.y1, t.x1.identity);
  ASSERT_TRUE(waiting.has_value());
  EXPECT_EQ(waiting->state, FriendState::kIncoming);
  EXPECT_FALSE(waiting->receive_token.has_value());
  t.settle();
  EXPECT_EQ(entry_for(t.x1, t.y1.identity)->state, FriendState::kOutgoing);
  EXPECT_EQ(entry_for(t.y2, t.x1.identity)->state, FriendState::kIncoming);

  // Accepting again works as the first time.
  accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
  t.passes();
  expect_friends_who_write(t);
}

// Every request of the acceptance, in turn, is the last one Y1's process
// makes; Y1 starts again over the files it left. Once its passes have run,
// either the acceptance finished (killed once it was kept) or the request
// still waits and accepting again finishes it; never one friend alone.
TEST(KeptAcceptance, KilledAfterEachRelayRequestTheAcceptanceFinishes) {
  bool covered_all = false;
  bool kept_once = false;
  for (uint64_t n = 1; n < 32 && !covered_all; ++n) {
    TwoAccounts t;
    t.ask();
    auto copy = std::make_unique<testing::TempDir>();
    const std::string from = t.y1.dir->path();
    const std::string to = copy->path();
    auto killer = std::make_shared<KillingRelay>(t.w.ack_switches[&t.y1], [&] { copy_as_left(from, to); });
    reopen(t.w, t.y1, killer);
    killer->arm(n);
    auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
    if (!killer->died()) {
      ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
      EXPECT_GT(n, 3u) << "at least the lookup, the tokens and the acceptance";
      covered_all = true;
      break;
    }
    SCOPED_TRACE("killed after request " + std::to_string(n) + ", " + killer->killed_at());
    reopen(t.w, t.y1, t.w.ack_switches[&t.y1], std::move(copy));
    const bool kept = kept_rows(t.y1) == 1;
    kept_once = kept_once || kept;
    t.settle();
    const auto on_y = entry_for(t.y1, t.x1.identity);
    ASSERT_TRUE(on_y.has_value());
    if (on_y->state == FriendState::kIncoming) {
      EXPECT_FALSE(kept) << "a kept acceptance was taken back";
      EXPECT_EQ(entry_for(t.x1, t.y1.identity)->state, FriendState::kOutgoing) << "X is a friend Y never made";
      accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
      ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
      t.passes();
    }
    EXPECT_EQ(kept_rows(t.y1), 0u);
    expect_friends_who_write(t);
  }
  EXPECT_TRUE(covered_all);
  EXPECT_TRUE(kept_once) << "no kill fell between keeping and sending";
}

// A device that got into the broken state before acceptances were kept:
// X took an acceptance whose token Y then withdrew, and Y still shows the
// request. Y accepting again moves X to the new token.
TEST(KeptAcceptance, AFriendHoldingAWithdrawnTokenHealsWhenAcceptedAgain) {
  TwoAccounts t;
  t.ask();
  // Y1's acceptance as the earlier build left it: delivered to X under a
  // token Y never kept or published.
  const auto waiting = entry_for(t.y1, t.x1.identity);
  ASSERT_TRUE(waiting.has_value());
  auto delivered = t.y1.with_session([&](UnlockedSession& s) {
    FriendEntry to = *waiting;
    to.x25519_key = t.x1.with_session([](UnlockedSession& x) { return x.identity().keys.x25519_public_key(); });
    Key32 lost{};
    lost.fill(0x5a);
    return deliver_to_friend(*t.y1.engine, s, to, envelope::payload::FriendAccept{lost});
  });
  ASSERT_TRUE(delivered.has_value()) << delivered.error().code();
  t.passes();
  ASSERT_EQ(entry_for(t.x1, t.y1.identity)->state, FriendState::kFriends);
  ASSERT_EQ(entry_for(t.y1, t.x1.identity)->state, FriendState::kIncoming);
  // The earlier state's dead end: X's message finds no way in.
  const Id16 dm = rooms::dm_room_id(t.x1.identity, t.y1.identity);
  auto stuck = post_message(*t.x1.engine, dm, Bytes{'l', 'o', 's', 't'}, std::nullopt, {});
  ASSERT_TRUE(stuck.has_value()) << stuck.error().code();
  {
    auto list = load_room_message_list(*t.x1.engine, dm);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->deliveries.size(), 1u) << "the withdrawn token still let X in";
    EXPECT_TRUE(list->deliveries[0].failed);
  }

  t.w.clock->advance(1'000);
  auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
  t.passes();
  const Key32 token_at_y = *entry_for(t.y1, t.x1.identity)->receive_token;
  for (GroupMember* m : {&t.x1, &t.x2}) {
    EXPECT_EQ(records::derive_bearer_token(*entry_for(*m, t.y1.identity)->send_token), token_at_y);
  }
  // "Send again" on the message that failed now gets through.
  auto again = resend_message(*t.x1.engine, dm, *stuck);
  ASSERT_TRUE(again.has_value()) << again.error().code();
  expect_friends_who_write(t);
  for (GroupMember* m : {&t.y1, &t.y2}) {
    const std::vector<std::string> shown = texts(*m, dm);
    EXPECT_NE(std::find(shown.begin(), shown.end(), "lost"), shown.end()) << t.name(*m);
  }
}

size_t requests_heard(const std::vector<EngineEvent>& events) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const EngineEvent& e) {
    return std::holds_alternative<event::FriendRequest>(e);
  }));
}

// expect_asked checks that X's devices show the request going out and Y's
// the request waiting, under the token X publishes.
void expect_asked(TwoAccounts& t) {
  const auto at_x1 = entry_for(t.x1, t.y1.identity);
  ASSERT_TRUE(at_x1.has_value() && at_x1->receive_token.has_value());
  for (GroupMember* m : {&t.x1, &t.x2}) {
    const auto e = entry_for(*m, t.y1.identity);
    ASSERT_TRUE(e.has_value()) << t.name(*m) << " forgot the request";
    EXPECT_EQ(e->state, FriendState::kOutgoing) << t.name(*m);
  }
  for (GroupMember* m : {&t.y1, &t.y2}) {
    const auto e = entry_for(*m, t.x1.identity);
    ASSERT_TRUE(e.has_value()) << t.name(*m) << " never got the request";
    EXPECT_EQ(e->state, FriendState::kIncoming) << t.name(*m);
    ASSERT_TRUE(e->send_token.has_value());
    EXPECT_EQ(records::derive_bearer_token(*e->send_token), *at_x1->receive_token)
        << t.name(*m) << " holds another token than the one X publishes";
  }
}

void expect_strangers(TwoAccounts& t) {
  for (GroupMember* m : t.all()) {
    const Key32& other = m->identity == t.x1.identity ? t.y1.identity : t.x1.identity;
    EXPECT_FALSE(entry_for(*m, other).has_value()) << t.name(*m) << " still lists the other";
  }
}

// accept_and_write has Y1 accept X's request and checks the friendship.
void accept_and_write(TwoAccounts& t) {
  auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
  t.passes();
  expect_friends_who_write(t);
}

TEST(KeptRequest, ALostReplyIsSentAgainAndBothSidesHoldTheRequest) {
  for (const LostAnswer& c : lost_answers()) {
    SCOPED_TRACE(c.why);
    TwoAccounts t;
    FaultMode fault = c.fault;
    // The request is the command's one request-door delivery.
    t.w.server->set_fault(RouteId::kPostMailboxRequest, fault.for_times(1));
    auto asked = send_friend_request(*t.x1.engine, "person_b");
    t.w.server->clear_faults();
    ASSERT_TRUE(asked.has_value()) << asked.error().code();
    EXPECT_EQ(asked->state, FriendState::kOutgoing);
    EXPECT_EQ(kept_rows(t.x1), 1u) << "the request was not kept";

    // Y hears of it only if the relay took it; X's passes leave it alone
    // until the wait is over, then send it again, once.
    size_t heard = requests_heard(t.w.mailbox_pass(t.y1));
    EXPECT_EQ(entry_for(t.y1, t.x1.identity).has_value(), c.taken);
    t.w.clock->advance(kept_step_wait(1) - 1);
    t.w.mailbox_pass(t.x1);
    EXPECT_EQ(kept_rows(t.x1), 1u);
    t.w.clock->advance(1);
    t.w.mailbox_pass(t.x1);
    EXPECT_EQ(kept_rows(t.x1), 0u) << "the request was not sent again";
    for (int round = 0; round < 2; ++round) {
      for (GroupMember* m : t.all()) {
        auto events = t.w.mailbox_pass(*m);
        if (m == &t.y1) heard += requests_heard(events);
      }
    }
    EXPECT_EQ(heard, 1u) << "Y1 took the repeat for a new request";
    expect_asked(t);
    accept_and_write(t);
  }
}

// A refusal for good of the first delivery leaves nothing on either side;
// the next request goes as the first.
TEST(KeptRequest, ARefusalForGoodLeavesNoRequest) {
  TwoAccounts t;
  t.w.server->set_fault(RouteId::kPostMailboxRequest,
                        testing::refusal(400, records::RelayErrorCode::kInvalidRequest).for_times(1));
  auto asked = send_friend_request(*t.x1.engine, "person_b");
  t.w.server->clear_faults();
  ASSERT_FALSE(asked.has_value());
  EXPECT_EQ(asked.error().kind(), records::EngineErrorKind::kRelay);
  EXPECT_EQ(kept_rows(t.x1), 0u);
  t.settle();
  expect_strangers(t);
  asked = send_friend_request(*t.x1.engine, "person_b");
  ASSERT_TRUE(asked.has_value()) << asked.error().code();
  t.passes();
  expect_asked(t);
  accept_and_write(t);
}

// A kept request whose row is damaged on disk before the relay took it:
// the request it held is lost (Y never hears of it), the loss is counted
// and told as damage, never as the disk-space error, and asking again,
// which writes its own row in the damaged one's place, goes as a first
// request would; nothing damaged is met after that.
TEST(KeptRequest, ADamagedRowCostsOnlyItsRequestAndAskingAgainWorks) {
  TwoAccounts t;
  t.w.server->set_fault(RouteId::kPostMailboxRequest,
                        testing::refusal(500, records::RelayErrorCode::kInternal).for_times(1));
  auto asked = send_friend_request(*t.x1.engine, "person_b");
  t.w.server->clear_faults();
  ASSERT_TRUE(asked.has_value()) << asked.error().code();
  ASSERT_EQ(kept_rows(t.x1), 1u) << "the request was kept";
  const storage::Index row = t.x1.with_session(
      [&](UnlockedSession& s) { return s.identity().store->kv_key_index(kKeptFriendStepsNs, t.y1.identity); });
  testing::damage_kv_row(ConversationWorld::store_path(t.x1), row);
  t.w.restart(t.x1);
  const auto notice = [&] { return t.x1.with_session([](UnlockedSession& s) { return session_info(s).notice; }); };

  t.settle();
  EXPECT_EQ(notice(), AccountNotice::kStoreDamaged);
  EXPECT_EQ(t.x1.with_session([](UnlockedSession& s) { return session_info(s).lost; }),
            storage::lost_bit(storage::LostKind::kUnsentStep))
      << "told as a step not sent";
  EXPECT_FALSE(entry_for(t.y1, t.x1.identity).has_value()) << "the lost request never went";
  ASSERT_TRUE(entry_for(t.x1, t.y1.identity).has_value());
  EXPECT_EQ(entry_for(t.x1, t.y1.identity)->state, FriendState::kOutgoing) << "the entry itself reads";

  asked = send_friend_request(*t.x1.engine, "person_b");
  ASSERT_TRUE(asked.has_value()) << asked.error().code() << ": asking again is how the request is had again";
  t.passes();
  expect_asked(t);
  EXPECT_EQ(kept_rows(t.x1), 0u) << "the new request took the row's place and went";
  accept_and_write(t);
  t.w.restart(t.x1);
  t.passes();
  EXPECT_EQ(notice(), AccountNotice::kNone) << "no damaged row is left";
}

// Every relay request of the request, in turn, is the last one X1's process
// makes; X1 starts again over the files it left. Once its passes have run,
// either the request reached Y (killed once it was kept) or nothing is
// left anywhere and asking again works; never a request one side forgot.
TEST(KeptRequest, KilledAfterEachRelayRequestTheRequestFinishes) {
  bool covered_all = false;
  bool kept_once = false;
  for (uint64_t n = 1; n < 32 && !covered_all; ++n) {
    TwoAccounts t;
    auto copy = std::make_unique<testing::TempDir>();
    const std::string from = t.x1.dir->path();
    const std::string to = copy->path();
    auto killer = std::make_shared<KillingRelay>(t.w.ack_switches[&t.x1], [&] { copy_as_left(from, to); });
    reopen(t.w, t.x1, killer);
    killer->arm(n);
    auto asked = send_friend_request(*t.x1.engine, "person_b");
    if (!killer->died()) {
      ASSERT_TRUE(asked.has_value()) << asked.error().code();
      EXPECT_GT(n, 3u) << "at least the lookup, the tokens and the request";
      covered_all = true;
      break;
    }
    SCOPED_TRACE("killed after request " + std::to_string(n) + ", " + killer->killed_at());
    reopen(t.w, t.x1, t.w.ack_switches[&t.x1], std::move(copy));
    const bool kept = kept_rows(t.x1) == 1;
    kept_once = kept_once || kept;
    t.settle();
    if (!entry_for(t.x1, t.y1.identity).has_value()) {
      EXPECT_FALSE(kept) << "a kept request was taken back";
      expect_strangers(t);
      asked = send_friend_request(*t.x1.engine, "person_b");
      ASSERT_TRUE(asked.has_value()) << asked.error().code();
      t.passes();
    }
    EXPECT_EQ(kept_rows(t.x1), 0u);
    expect_asked(t);
    accept_and_write(t);
  }
  EXPECT_TRUE(covered_all);
  EXPECT_TRUE(kept_once) << "no kill fell between keeping and sending";
}

// befriended makes X and Y friends on all four devices.
void befriended(TwoAccounts& t) {
  t.ask();
  auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
  t.passes();
  t.passes();
  for (GroupMember* m : t.all()) {
    const Key32& other = m->identity == t.x1.identity ? t.y1.identity : t.x1.identity;
    const auto e = entry_for(*m, other);
    ASSERT_TRUE(e.has_value() && e->state == FriendState::kFriends) << t.name(*m);
  }
}

// fault_the_notice sets `fault` on the removal notice of m's next
// remove_friend that goes under a token: the first mailbox delivery that
// follows directly on `after` (the command's token publication for a
// friend, the requester's lookup for a decline). The note to m's other
// device goes before both; its own publication, when m has sent no such
// note before (Y1 before it declines), follows a delivery, not a lookup.
void fault_the_notice(TwoAccounts& t, GroupMember& m, FaultMode fault, RouteId after = RouteId::kPutMailboxTokens) {
  t.w.server->clear_recorded_requests();
  testing::AckSwitch& sw = *t.w.ack_switches[&m];
  sw.before_call = [&t, &sw, after, fault](RouteId route) mutable {
    if (route != RouteId::kPostMailboxDelivery) return;
    const auto seen = t.w.server->recorded_requests();
    if (seen.empty() || seen.back().route != after) return;
    t.w.server->set_fault(RouteId::kPostMailboxDelivery, fault);
    sw.before_call = nullptr;
  };
}

TEST(KeptRemoval, ALostNoticeIsSentAgainUntilTheOtherSideEndsIt) {
  enum class Ends { kFriendship, kDecline, kWithdrawal };
  struct Removal {
    const char* why;
    Ends ends;
  };
  const Removal removals[] = {
      {"X1 ends the friendship (under Y's token)", Ends::kFriendship},
      {"Y1 declines X's request (under X's token, after a lookup)", Ends::kDecline},
      {"X1 withdraws its request (through the request door)", Ends::kWithdrawal},
  };
  for (const Removal& r : removals) {
    for (const LostAnswer& c : lost_answers()) {
      SCOPED_TRACE(std::string(r.why) + ", " + c.why);
      TwoAccounts t;
      if (r.ends == Ends::kFriendship) {
        befriended(t);
      } else {
        t.ask();
        t.passes();
      }
      GroupMember& remover = r.ends == Ends::kDecline ? t.y1 : t.x1;
      GroupMember& removed = r.ends == Ends::kDecline ? t.x1 : t.y1;
      FaultMode fault = c.fault;
      fault.for_times(1);
      if (r.ends == Ends::kWithdrawal) {
        // The notice is the command's one request-door delivery.
        t.w.server->set_fault(RouteId::kPostMailboxRequest, fault);
      } else {
        fault_the_notice(t, remover, fault,
                         r.ends == Ends::kDecline ? RouteId::kGetUserByUsername : RouteId::kPutMailboxTokens);
      }
      ASSERT_TRUE(remove_friend(*remover.engine, t.hex(removed)).has_value());
      t.w.ack_switches[&remover]->before_call = nullptr;
      t.w.server->clear_faults();
      EXPECT_EQ(kept_rows(remover), 1u) << "the notice was not kept";

      t.w.mailbox_pass(removed);
      EXPECT_EQ(entry_for(removed, remover.identity).has_value(), !c.taken);
      t.w.clock->advance(kept_step_wait(1) - 1);
      t.w.mailbox_pass(remover);
      EXPECT_EQ(kept_rows(remover), 1u);
      t.w.clock->advance(1);
      t.w.mailbox_pass(remover);
      EXPECT_EQ(kept_rows(remover), 0u) << "the notice was not sent again";
      t.passes();
      t.passes();
      expect_strangers(t);

      // Asking again afterwards is a friendship as the first.
      t.w.clock->advance(1'000);
      t.ask();
      accept_and_write(t);
    }
  }
}

// X removes Y while the relay fails every token publication, so the list
// of tokens X withdrew stays kept; that row is damaged on disk. It costs
// only the withdrawals it named: the damage is counted and told, the next
// publication goes and takes the row's place, nobody lists the other, and
// asking again makes them friends who write to each other.
TEST(KeptRemoval, ADamagedListOfWithdrawnTokensStopsNoFriendChange) {
  TwoAccounts t;
  befriended(t);
  t.w.server->set_fault(RouteId::kPutMailboxTokens, testing::refusal(500, records::RelayErrorCode::kInternal));
  ASSERT_TRUE(remove_friend(*t.x1.engine, t.hex(t.y1)).has_value());
  t.w.server->clear_faults();
  const Bytes withdrawn_key = to_bytes(kTokensWithdrawnKey);
  const auto withdrawn = [&] {
    return t.x1.with_session([&](UnlockedSession& s) {
      auto read = s.identity().store->kv_get(kFriendsMetaNamespace, withdrawn_key);
      return !read ? std::string("damaged") : read->has_value() ? std::string("kept") : std::string("none");
    });
  };
  ASSERT_EQ(withdrawn(), "kept") << "the withdrawal waits for a publication";
  const storage::Index row = t.x1.with_session(
      [&](UnlockedSession& s) { return s.identity().store->kv_key_index(kFriendsMetaNamespace, withdrawn_key); });
  testing::damage_kv_row(ConversationWorld::store_path(t.x1), row);
  t.w.restart(t.x1);

  t.settle();
  EXPECT_EQ(t.x1.with_session([](UnlockedSession& s) { return session_info(s).notice; }),
            AccountNotice::kStoreDamaged);
  EXPECT_EQ(withdrawn(), "none") << "the publication went and the damaged row with it";
  expect_strangers(t);
  auto asked = send_friend_request(*t.x1.engine, "person_b");
  ASSERT_TRUE(asked.has_value()) << asked.error().code();
  t.passes();
  expect_asked(t);
  accept_and_write(t);
}

// A notice that never gets through is not sent once the two are friends
// again: the newer friendship supersedes it, whichever side asks.
TEST(KeptRemoval, ANewFriendshipSupersedesTheNotice) {
  enum class Asker { kRemover, kRemoved };
  struct Row {
    const char* why;
    Asker asker;
  };
  const Row rows[] = {
      {"the remover asks again", Asker::kRemover},
      {"the one removed removes too, then asks again", Asker::kRemoved},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    TwoAccounts t;
    befriended(t);
    // The relay fails every delivery of the notice.
    fault_the_notice(t, t.x1, testing::refusal(500, records::RelayErrorCode::kInternal));
    ASSERT_TRUE(remove_friend(*t.x1.engine, t.hex(t.y1)).has_value());
    t.w.ack_switches[&t.x1]->before_call = nullptr;
    t.w.clock->advance(kKeptStepLongestWaitMs);
    t.passes();
    ASSERT_EQ(kept_rows(t.x1), 1u);
    ASSERT_EQ(entry_for(t.y1, t.x1.identity)->state, FriendState::kFriends) << "the notice got through";

    t.w.clock->advance(1'000);
    if (row.asker == Asker::kRemover) {
      auto asked = send_friend_request(*t.x1.engine, "person_b");
      ASSERT_TRUE(asked.has_value()) << asked.error().code();
    } else {
      ASSERT_TRUE(remove_friend(*t.y1.engine, t.hex(t.x1)).has_value());
      t.w.clock->advance(1'000);
      auto asked = send_friend_request(*t.y1.engine, "person_a");
      ASSERT_TRUE(asked.has_value()) << asked.error().code();
    }
    t.w.server->clear_faults();
    // The notice is dropped at the first pass that sees the new request,
    // due or not.
    t.passes();
    EXPECT_EQ(kept_rows(t.x1), 0u) << "the notice outlived the new request";
    // The own devices' notes the failing relay held back go out too.
    t.settle();
    GroupMember& asker = row.asker == Asker::kRemover ? t.x1 : t.y1;
    GroupMember& asked = row.asker == Asker::kRemover ? t.y1 : t.x1;
    auto accepted = accept_friend_request(*asked.engine, t.hex(asker));
    ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
    t.passes();
    expect_friends_who_write(t);
  }
}

// Every relay request of the removal, in turn, is the last one X1's process
// makes; X1 starts again over the files it left. Once the passes have run,
// nobody lists the other on any device.
TEST(KeptRemoval, KilledAfterEachRelayRequestTheRemovalFinishes) {
  bool covered_all = false;
  bool kept_once = false;
  for (uint64_t n = 1; n < 32 && !covered_all; ++n) {
    TwoAccounts t;
    befriended(t);
    auto copy = std::make_unique<testing::TempDir>();
    const std::string from = t.x1.dir->path();
    const std::string to = copy->path();
    auto killer = std::make_shared<KillingRelay>(t.w.ack_switches[&t.x1], [&] { copy_as_left(from, to); });
    reopen(t.w, t.x1, killer);
    killer->arm(n);
    auto removed = remove_friend(*t.x1.engine, t.hex(t.y1));
    if (!killer->died()) {
      ASSERT_TRUE(removed.has_value()) << removed.error().code();
      covered_all = true;
      break;
    }
    SCOPED_TRACE("killed after request " + std::to_string(n) + ", " + killer->killed_at());
    reopen(t.w, t.x1, t.w.ack_switches[&t.x1], std::move(copy));
    const bool kept = kept_rows(t.x1) == 1;
    EXPECT_TRUE(kept) << "the notice was not kept before the first request";
    kept_once = kept_once || (kept && entry_for(t.y1, t.x1.identity).has_value());
    t.settle();
    EXPECT_EQ(kept_rows(t.x1), 0u);
    expect_strangers(t);
  }
  EXPECT_TRUE(covered_all);
  EXPECT_TRUE(kept_once) << "no kill fell between keeping and sending";
}

bool tokens_out_of_date(GroupMember& m) {
  return m.with_session([](UnlockedSession& s) { return mailbox_tokens_out_of_date(*s.identity().store); });
}

// The removal's publication of the mailbox tokens loses its answer: the
// removal is made all the same and answered so; the next pass publishes the
// tokens, and neither side lists the other.
TEST(KeptRemoval, ALostTokenPublicationStillAnswersTheRemoval) {
  for (const LostAnswer& c : lost_answers()) {
    SCOPED_TRACE(c.why);
    TwoAccounts t;
    befriended(t);
    FaultMode fault = c.fault;
    t.w.server->set_fault(RouteId::kPutMailboxTokens, fault.for_times(1));
    const uint64_t before = t.w.server->requests(RouteId::kPutMailboxTokens);
    auto removed = remove_friend(*t.x1.engine, t.hex(t.y1));
    t.w.server->clear_faults();
    EXPECT_GT(t.w.server->requests(RouteId::kPutMailboxTokens), before) << "the tokens were published";
    ASSERT_TRUE(removed.has_value()) << removed.error().display();
    EXPECT_FALSE(entry_for(t.x1, t.y1.identity).has_value());
    EXPECT_TRUE(tokens_out_of_date(t.x1)) << "nothing left for a pass to publish";

    t.passes();
    t.passes();
    EXPECT_FALSE(tokens_out_of_date(t.x1)) << "the passes never published the tokens";
    expect_strangers(t);
    EXPECT_EQ(kept_rows(t.x1), 0u);
  }
}


constexpr uint64_t kEightDaysMs = 8 * 86'400'000ull;

// A step the relay did not take at the moment, then a week and a day with
// the program closed: the first pass after it still sends the step, and
// both sides end in one state. When the tries after the week fail too, the
// step waits for the next one instead of being given up: answers that are
// not the relay's own (a gateway's 502) never count, however many.
TEST(KeptFriendStepsAfterAWeek, AStepKeptOverAWeekClosedStillReachesTheOtherSide) {
  enum class Step { kAcceptance, kRemoval };
  struct Case {
    const char* why;
    Step step;
    FaultMode fault;
    // failing_tries: how many tries after the week fail as well.
    int failing_tries;
  };
  const FaultMode internal = testing::refusal(500, records::RelayErrorCode::kInternal);
  const FaultMode gateway = FaultMode::with_status(502, {});
  const Case cases[] = {
      {"an acceptance the relay failed inside", Step::kAcceptance, internal, 0},
      {"an acceptance, the relay failing again after the week", Step::kAcceptance, internal, 1},
      {"an acceptance, a gateway failing every try for a while", Step::kAcceptance, gateway,
       static_cast<int>(kKeptStepFewestTries) + 1},
      {"a removal notice answered 502", Step::kRemoval, gateway, 0},
      {"a removal notice the relay failed inside", Step::kRemoval, internal, 0},
      {"a removal notice, the relay failing again after the week", Step::kRemoval, internal, 1},
      {"a removal notice, a gateway failing every try for a while", Step::kRemoval, gateway,
       static_cast<int>(kKeptStepFewestTries) + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TwoAccounts t;
    GroupMember* stepper = &t.y1;
    if (c.step == Step::kAcceptance) {
      t.ask();
      FaultMode fault = c.fault;
      t.w.server->set_fault(RouteId::kPostMailboxDelivery, fault.for_times(1));
      auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
      t.w.server->clear_faults();
      ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
    } else {
      befriended(t);
      stepper = &t.x1;
      FaultMode fault = c.fault;
      fault_the_notice(t, t.x1, fault.for_times(1));
      ASSERT_TRUE(remove_friend(*t.x1.engine, t.hex(t.y1)).has_value());
      t.w.ack_switches[&t.x1]->before_call = nullptr;
      t.w.server->clear_faults();
    }
    ASSERT_EQ(kept_rows(*stepper), 1u) << "the step was not kept";

    // The stepping device is closed for eight days; nothing else happens.
    t.w.clock->advance(kEightDaysMs);
    for (int tried = 0; tried < c.failing_tries; ++tried) {
      SCOPED_TRACE("failing try " + std::to_string(tried + 1));
      FaultMode fault = c.fault;
      t.w.server->set_fault(RouteId::kPostMailboxDelivery, fault.for_times(1));
      const uint64_t deliveries = t.w.server->requests(RouteId::kPostMailboxDelivery);
      t.w.mailbox_pass(*stepper);
      t.w.server->clear_faults();
      EXPECT_GT(t.w.server->requests(RouteId::kPostMailboxDelivery), deliveries) << "the step was tried";
      ASSERT_EQ(kept_rows(*stepper), 1u) << "given up by the calendar after a failed try";
      t.w.clock->advance(kKeptStepLongestWaitMs);
    }
    t.settle();
    EXPECT_EQ(kept_rows(*stepper), 0u);
    if (c.step == Step::kAcceptance) {
      expect_friends_who_write(t);
    } else {
      expect_strangers(t);
    }
  }
}

// given_up lists the StepGivenUp events among `events`.
std::vector<event::StepGivenUp> given_up(const std::vector<EngineEvent>& events) {
  std::vector<event::StepGivenUp> out;
  for (const EngineEvent& e : events) {
    if (const auto* g = std::get_if<event::StepGivenUp>(&e)) out.push_back(*g);
  }
  return out;
}

// A step the relay keeps refusing with answers of its own, a week on and
// through every try since, or refuses for good after a try that may have
// reached it: the pass that gives it up tells the page once, naming the
// step, the friend and their room; the entry stands as the step left it.
TEST(KeptFriendStepsGivenUp, AStepGivenUpIsToldOnceWithItsFriend) {
  enum class Step { kAcceptance, kRequest, kRemoval };
  struct Case {
    const char* why;
    Step step;
    // refused_later: the try after the command's is refused for good; else
    // every try fails inside the relay and the week passes first.
    bool refused_later;
  };
  const Case cases[] = {
      {"an acceptance the relay kept failing for a week", Step::kAcceptance, false},
      {"a request the relay kept failing for a week", Step::kRequest, false},
      {"a removal notice the relay kept failing for a week", Step::kRemoval, false},
      {"an acceptance refused for good after a try that may have arrived", Step::kAcceptance, true},
      {"a request refused for good after a try that may have arrived", Step::kRequest, true},
  };
  const FaultMode internal = testing::refusal(500, records::RelayErrorCode::kInternal);
  const FaultMode for_good = testing::refusal(400, records::RelayErrorCode::kInvalidRequest);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TwoAccounts t;
    GroupMember* stepper = &t.x1;
    GroupMember* other = &t.y1;
    RouteId route = RouteId::kPostMailboxDelivery;
    GivenUpStep step = GivenUpStep::kAcceptance;
    FaultMode first = internal;
    switch (c.step) {
      case Step::kAcceptance: {
        t.ask();
        stepper = &t.y1;
        other = &t.x1;
        t.w.server->set_fault(route, first.for_times(1));
        auto accepted = accept_friend_request(*t.y1.engine, t.hex(t.x1));
        t.w.server->clear_faults();
        ASSERT_TRUE(accepted.has_value()) << accepted.error().code();
        break;
      }
      case Step::kRequest: {
        step = GivenUpStep::kRequest;
        route = RouteId::kPostMailboxRequest;
        t.w.server->set_fault(route, first.for_times(1));
        auto asked = send_friend_request(*t.x1.engine, "person_b");
        t.w.server->clear_faults();
        ASSERT_TRUE(asked.has_value()) << asked.error().code();
        break;
      }
      case Step::kRemoval:
        step = GivenUpStep::kRemoval;
        befriended(t);
        fault_the_notice(t, t.x1, first.for_times(1));
        ASSERT_TRUE(remove_friend(*t.x1.engine, t.hex(t.y1)).has_value());
        t.w.ack_switches[&t.x1]->before_call = nullptr;
        t.w.server->clear_faults();
        break;
    }
    ASSERT_EQ(kept_rows(*stepper), 1u) << "the step was not kept";
    const std::optional<FriendEntry> left = entry_for(*stepper, other->identity);

    if (!c.refused_later) t.w.clock->advance(kEightDaysMs);
    // Each pass's try is refused; the command's try was the first.
    std::vector<event::StepGivenUp> told;
    uint32_t tries = 1;
    while (kept_rows(*stepper) != 0 && tries <= kKeptStepFewestTries) {
      SCOPED_TRACE("try " + std::to_string(tries + 1));
      t.w.clock->advance(kKeptStepLongestWaitMs);
      FaultMode fault = c.refused_later ? for_good : internal;
      t.w.server->set_fault(route, fault.for_times(1));
      const uint64_t sent = t.w.server->requests(route);
      told = given_up(t.w.mailbox_pass(*stepper));
      t.w.server->clear_faults();
      ASSERT_GT(t.w.server->requests(route), sent) << "the step was not tried";
      ++tries;
      if (kept_rows(*stepper) != 0) {
        EXPECT_TRUE(told.empty()) << "told while the step is still kept";
      }
    }
    EXPECT_EQ(kept_rows(*stepper), 0u) << "never given up";
    EXPECT_EQ(tries, c.refused_later ? 2u : kKeptStepFewestTries) << "given up after another count of tries";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].step, step);
    EXPECT_EQ(told[0].identity, other->identity);
    EXPECT_FALSE(told[0].username.empty());
    EXPECT_EQ(told[0].username, t.w.usernames[other->identity]);
    EXPECT_EQ(told[0].room, rooms::dm_room_id(t.x1.identity, t.y1.identity));
    EXPECT_FALSE(told[0].undone) << "a step that may have arrived was taken back";
    // The entry stands as the step left it, and nothing is told again.
    EXPECT_EQ(entry_for(*stepper, other->identity), left);
    for (int round = 0; round < 2; ++round) {
      t.w.clock->advance(kKeptStepLongestWaitMs);
      EXPECT_TRUE(given_up(t.w.mailbox_pass(*stepper)).empty()) << "told twice";
    }
  }
}

}  // namespace
}  // namespace orv::engine
