// Posts made while the relay cannot serve them, between real engines over
// the test relay on 127.0.0.1: a relay that holds every request of a
// post's send until the test lets it go (a stalled relay), and a sender
// whose relay address refuses connections (a relay that is down). Every
// room kind keeps the post at once and answers, within its first send's
// budget, with the post shown as being sent; once the relay serves again,
// the passes send it, and every device of both accounts shows each post
// once, in the order the users sent them. A page command is let in while a
// background pass is stuck on a held request.
#include "core/engine/conversations/posting/post.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/groups/group_engine/group_conversations.h"
#include "core/engine/sessions/inbox/mailbox.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/testing/server_world.h"
#include "core/relay/http_client.h"

namespace orv::engine {
namespace {

using records::EngineError;
using test_relay::FaultMode;
using test_relay::RouteId;
using testing::GroupMember;
using testing::ServerWorld;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// shown is the room as m lists it, each message's text with how its
// delivery stands on m.
std::vector<std::string> shown(GroupMember& m, const Id16& room) {
  auto list = load_room_message_list(*m.engine, room);
  EXPECT_TRUE(list.has_value());
  std::vector<std::string> out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    const RoomMessage message = list->view(i);
    std::string line = message.content ? message.content->text : "<deleted>";
    if (const MessageList::Delivery* d = list->delivery(i)) line += d->failed ? " (failed)" : " (sending)";
    out.push_back(std::move(line));
  }
  return out;
}

// reopen drops m's engine and opens the installation again from its files
// over `relay`, as the program does when it starts again.
void reopen(ServerWorld& w, GroupMember& m, std::shared_ptr<relay::RelayApi> relay) {
  m.engine.reset();
  EngineConfig config;
  config.data_dir = m.dir->path();
  config.relay_url = w.server->base_url();
  config.relay_id = w.server->relay_id();
  config.vault_kdf = testing::kTestKdf;
  m.engine = Engine::create(std::move(config), std::move(relay), w.clock);
  SessionGuard guard = m.engine->lock_session();
  m.engine->install_session(guard, testing::make_session(*m.engine, m.seed, 0, m.device));
}

// A relay address nothing listens on: every request is refused at connect.
std::shared_ptr<relay::RelayApi> relay_that_is_down() {
  auto made = relay::RelayHttpClient::create("http://127.0.0.1:1");
  if (!made) std::abort();
  return std::move(made).value();
}

// The routes a post's send uses, whatever the room's kind.
constexpr RouteId kSendRoutes[] = {RouteId::kGetDeviceList, RouteId::kClaimKeyPackages, RouteId::kPostMailboxDelivery,
                                   RouteId::kPostGroupMessage, RouteId::kGetGroupMessages};

enum class Kind { kDirect, kGroup, kChannel };

// Room: a room of kind `kind` between A and B (devices B1 and B2; A2 too
// for a direct room), every device in it.
struct Room {
  explicit Room(Kind kind) {
    b2 = &w.add_device("person_b", &w[1]);
    if (kind == Kind::kDirect) a2 = &w.add_device("person_a", &w[0]);
    w.publish_all();
    w.befriend_all();
    switch (kind) {
      case Kind::kDirect:
        room = rooms::dm_room_id(a1.identity, b1.identity);
        break;
      case Kind::kGroup: {
        auto made = create_group(*a1.engine, {b1.identity}, "chat");
        EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code()));
        room = made ? *made : Id16{};
        w.run_passes();
        break;
      }
      case Kind::kChannel: {
        const Id16 server = w.create_server(a1, "Guild");
        EXPECT_TRUE(w.add_to_server(a1, server, {&b1}).has_value());
        w.run_passes();
        auto made = create_channel(*a1.engine, server, "general", std::nullopt, records::ChannelKind::kText, false);
        EXPECT_TRUE(made.has_value()) << (made ? "" : std::string(made.error().code()));
        room = made ? *made : Id16{};
        w.run_passes();
        break;
      }
    }
  }
  std::vector<GroupMember*> devices() {
    std::vector<GroupMember*> out{&a1, &b1, b2};
    if (a2 != nullptr) out.push_back(a2);
    return out;
  }
  ServerWorld w{2};
  GroupMember& a1 = w[0];
  GroupMember& b1 = w[1];
  GroupMember* b2 = nullptr;
  GroupMember* a2 = nullptr;
  Id16 room{};
};

TEST(PostsIntoAStalledRelay, EveryRoomKindKeepsThemAtOnceAndSendsThemOnceInTheOrderSent) {
  struct Case {
    const char* why;
    Kind kind;
    // down: the senders cannot reach the relay at all; else the relay
    // holds every request of a send, which the first send's budget cuts.
    bool down;
  };
  const Case kCases[] = {
      {"a direct message into a stalled relay", Kind::kDirect, false},
      {"a direct message while the relay is down", Kind::kDirect, true},
      {"a group post into a stalled relay", Kind::kGroup, false},
      {"a group post while the relay is down", Kind::kGroup, true},
      {"a public channel post into a stalled relay", Kind::kChannel, false},
      {"a public channel post while the relay is down", Kind::kChannel, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Room r(c.kind);
    ServerWorld& w = r.w;
    if (c.down) {
      for (GroupMember* m : {&r.a1, &r.b1}) reopen(w, *m, relay_that_is_down());
    } else {
      for (RouteId route : kSendRoutes) w.server->set_fault(route, FaultMode::held());
    }

    // A sends one, B two, A three, each a moment after the one before.
    const std::pair<GroupMember*, const char*> posts[] = {{&r.a1, "one"}, {&r.b1, "two"}, {&r.a1, "three"}};
    for (const auto& [who, what] : posts) {
      w.clock->advance(100);
      auto sent = post_message(*who->engine, r.room, text(what), std::nullopt, {});
      ASSERT_TRUE(sent.has_value()) << what << ": " << sent.error().code();
    }
    EXPECT_EQ(shown(r.a1, r.room), (std::vector<std::string>{"one (sending)", "three (sending)"}));
    EXPECT_EQ(shown(r.b1, r.room), std::vector<std::string>{"two (sending)"});

    // The relay serves again. A held request goes on to the relay, which
    // may take a post whose sender gave up on it; the resend then carries
    // the same stamp.
    if (c.down) {
      for (GroupMember* m : {&r.a1, &r.b1}) reopen(w, *m, w.ack_switches[m]);
    } else {
      w.server->clear_faults();
      for (RouteId route : kSendRoutes) w.server->release_held(route);
    }
    w.clock->advance(kKeptPostFirstWaitMs);
    w.run_passes();
    const std::vector<std::string> in_order{"one", "two", "three"};
    for (GroupMember* d : r.devices()) {
      EXPECT_EQ(shown(*d, r.room), in_order) << "device " << hex_encode(d->device);
    }
  }
}

TEST(PostsIntoAStalledRelay, ABurstAfterOneCutSendIsKeptWithoutWaitingOutTheRelayAgain) {
  Room r(Kind::kDirect);
  ServerWorld& w = r.w;
  for (RouteId route : kSendRoutes) w.server->set_fault(route, FaultMode::held());
  auto requests = [&] {
    uint64_t n = 0;
    for (RouteId route : kSendRoutes) n += w.server->requests(route);
    return n;
  };

  // The first post's send is held until its budget cuts it.
  ASSERT_TRUE(post_message(*r.a1.engine, r.room, text("first"), std::nullopt, {}).has_value());
  EXPECT_TRUE(r.a1.engine->relay_held_posts());
  const uint64_t after_first = requests();

  // Those after it are kept and answered without a first send of their
  // own: nothing of theirs reaches the relay while it holds the first.
  std::vector<std::string> want{"first (sending)"};
  for (const char* what : {"second", "third", "fourth"}) {
    w.clock->advance(100);
    ASSERT_TRUE(post_message(*r.a1.engine, r.room, text(what), std::nullopt, {}).has_value()) << what;
    want.push_back(std::string(what) + " (sending)");
  }
  EXPECT_EQ(requests(), after_first) << "a post sent while the relay held the one before it";
  EXPECT_EQ(shown(r.a1, r.room), want);

  // Once the relay serves again, a whole pass clears the hold, the passes
  // send every kept post once in order, and a new post tries at once.
  w.server->clear_faults();
  for (RouteId route : kSendRoutes) w.server->release_held(route);
  w.clock->advance(kKeptPostFirstWaitMs);
  w.run_passes();
  EXPECT_FALSE(r.a1.engine->relay_held_posts());
  const std::vector<std::string> in_order{"first", "second", "third", "fourth"};
  for (GroupMember* d : r.devices()) EXPECT_EQ(shown(*d, r.room), in_order) << "device " << hex_encode(d->device);
  ASSERT_TRUE(post_message(*r.a1.engine, r.room, text("fifth"), std::nullopt, {}).has_value());
  EXPECT_EQ(shown(r.a1, r.room).back(), "fifth");
}

// The key top-up after a post that went out is not the post's send: a
// relay that holds the top-up (and only that) costs it the rest of the
// budget, but the post is delivered and the relay is not taken to be
// holding posts, so the next post still gets its first try. A public
// channel post tops nothing up, so only the two other kinds are run.
TEST(PostsIntoAStalledRelay, AHeldKeyTopUpAfterAPostThatWentOutLeavesTheNextPostItsFirstTry) {
  struct Case {
    const char* why;
    Kind kind;
    RouteId send_route;  // the route that carries the post itself
  };
  const Case kCases[] = {
      {"a direct message", Kind::kDirect, RouteId::kPostMailboxDelivery},
      {"a group post", Kind::kGroup, RouteId::kPostGroupMessage},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Room r(c.kind);
    ServerWorld& w = r.w;
    w.server->set_fault(RouteId::kGetKeyPackageCount, FaultMode::held());

    const uint64_t counts = w.server->requests(RouteId::kGetKeyPackageCount);
    ASSERT_TRUE(post_message(*r.a1.engine, r.room, text("first"), std::nullopt, {}).has_value());
    EXPECT_GT(w.server->requests(RouteId::kGetKeyPackageCount), counts) << "the top-up reached the held route";
    EXPECT_FALSE(r.a1.engine->relay_held_posts()) << "a held top-up marked the relay as holding posts";
    EXPECT_EQ(shown(r.a1, r.room), std::vector<std::string>{"first"}) << "the post went out";

    // The next post is sent at once, not left to the passes.
    const uint64_t sends = w.server->requests(c.send_route);
    w.clock->advance(100);
    ASSERT_TRUE(post_message(*r.a1.engine, r.room, text("second"), std::nullopt, {}).has_value());
    EXPECT_GT(w.server->requests(c.send_route), sends) << "the next post had no first try";
    EXPECT_EQ(shown(r.a1, r.room), (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(r.a1.engine->relay_held_posts());

    // Both reached the relay: every device shows each once, in order.
    w.server->clear_faults();
    w.server->release_held(RouteId::kGetKeyPackageCount);
    w.run_passes();
    const std::vector<std::string> in_order{"first", "second"};
    for (GroupMember* d : r.devices()) {
      EXPECT_EQ(shown(*d, r.room), in_order) << "device " << hex_encode(d->device);
    }
  }
}

TEST(PostsIntoAStalledRelay, APageCommandIsLetInWhileABackgroundPassIsStuck) {
  Room r(Kind::kDirect);
  ServerWorld& w = r.w;
  // A's background pass reaches the relay and the relay never answers it.
  w.server->set_fault(RouteId::kGetMailbox, FaultMode::held());
  std::optional<EngineResult<std::vector<EngineEvent>>> pass;
  bool gave_way = false;
  std::thread background([&] { pass = process_inbox_in_background(*r.a1.engine, {}, &gave_way); });
  ASSERT_TRUE(w.server->wait_until_held(RouteId::kGetMailbox, 1));

  // The page posts meanwhile: it gets the session lock, and its own send,
  // which the relay serves, goes out at once.
  auto sent = post_message(*r.a1.engine, r.room, text("while the pass is stuck"), std::nullopt, {});
  ASSERT_TRUE(sent.has_value()) << sent.error().code();
  EXPECT_EQ(shown(r.a1, r.room), std::vector<std::string>{"while the pass is stuck"});
  background.join();
  ASSERT_TRUE(pass.has_value());
  ASSERT_FALSE(pass->has_value()) << "the pass gave the lock up before it was done";
  EXPECT_EQ(pass->error(), EngineError::relay_unreachable());
  EXPECT_TRUE(gave_way) << "the pass says it gave way, so the next may follow at once";

  // The pass that gave way moved nothing on: the next ones do its work,
  // and the post shows once everywhere.
  w.server->clear_faults();
  w.server->release_held(RouteId::kGetMailbox);
  // A whole pass, and one that finds the relay gone, did not give way.
  ASSERT_TRUE(process_inbox_in_background(*r.a1.engine, {}, &gave_way).has_value());
  EXPECT_FALSE(gave_way);
  reopen(w, r.a1, relay_that_is_down());
  EXPECT_EQ(process_inbox_in_background(*r.a1.engine, {}, &gave_way).error(), EngineError::relay_unreachable());
  EXPECT_FALSE(gave_way) << "a relay that is down is no reason to try again at once";
  reopen(w, r.a1, w.ack_switches[&r.a1]);
  w.run_passes();
  for (GroupMember* d : r.devices()) {
    EXPECT_EQ(shown(*d, r.room), std::vector<std::string>{"while the pass is stuck"}) << hex_encode(d->device);
  }
}

}  // namespace
}  // namespace orv::engine
