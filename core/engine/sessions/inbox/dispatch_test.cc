// The dispatcher's order of work, its first error and its stops, over a
// real store with logging group, server and call steps.
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/sessions/inbox/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/testing/traffic_world.h"

namespace orv::engine {
namespace {

using records::EngineError;
using testing::Fault;
using testing::TrafficWorld;
using Lines = std::vector<std::string>;

// add_room_steps appends the log of one room worked through all its steps.
void add_room_steps(Lines& lines, const std::string& room) {
  lines.push_back("catch_up " + room);
  lines.push_back("pending " + room);
  lines.push_back("upkeep " + room);
}

// add_tail appends what a run does after its sweeps when there is no own
// device list and the call holds SubscribeSlot(5).
void add_tail(Lines& lines) {
  lines.push_back("refresh_list");
  lines.push_back("outbox");
  for (const char* k : {"0", "1", "2"}) lines.push_back(std::string("subscribe 5 ") + k + " 0");
}

struct DispatchTest : ::testing::Test {
  DispatchTest() {
    w.calls->start_call(Id16{0xca});
    w.calls->queue(call_action::SubscribeSlot{5});
  }
  // listed gives the labels of the records of one kind not left, in the
  // order the store lists them, which a sweep follows.
  std::vector<std::string> listed(GroupKindIndex kind) {
    std::vector<std::string> out;
    w.with_session([&](UnlockedSession& s) {
      auto records = list_group_records(*w.engine, s);
      ASSERT_TRUE(records.has_value());
      for (const GroupRecord& r : *records) {
        if (r.kind_index() == kind && r.state != GroupState::kLeft) out.push_back(r.name);
      }
    });
    return out;
  }
  TrafficWorld w;
};

TEST_F(DispatchTest, SweepsWorkServersThenChannelsThenConversationsAndSkipLeftRooms) {
  w.add_room("conversation", GroupKindIndex::kConversation);
  const Id16 server = w.add_room("server", GroupKindIndex::kServer);
  w.add_room("channel", GroupKindIndex::kChannel, GroupState::kActive, server);
  w.add_room("left", GroupKindIndex::kConversation, GroupState::kLeft);
  w.add_room("leaving", GroupKindIndex::kConversation, GroupState::kLeaving);

  ASSERT_TRUE(w.run().has_value());

  Lines want;
  add_room_steps(want, "server");
  add_room_steps(want, "channel");
  const std::vector<std::string> conversations = listed(GroupKindIndex::kConversation);
  ASSERT_EQ(conversations.size(), 2u);  // "conversation" and "leaving"
  for (const std::string& c : conversations) add_room_steps(want, c);
  add_tail(want);
  EXPECT_EQ(w.log->lines(), want);
}

TEST_F(DispatchTest, NoRecordsStillFlushesOutboxAndCall) {
  ASSERT_TRUE(w.run().has_value());
  // The own-device step ends at the empty listing, before any fetch.
  EXPECT_EQ(w.log->lines(),
            (Lines{"outbox", "subscribe 5 0 0", "subscribe 5 1 0", "subscribe 5 2 0"}));
}

TEST_F(DispatchTest, FirstErrorIsKeptAndTheRunGoesOn) {
  const Id16 server = w.add_room("server", GroupKindIndex::kServer);
  w.add_room("channel", GroupKindIndex::kChannel, GroupState::kActive, server);
  w.add_room("conversation", GroupKindIndex::kConversation);
  w.groups->fail("catch_up channel", Fault{EngineError::relay(records::RelayErrorCode::kNotFound)});
  w.groups->fail("pending conversation", Fault{EngineError::storage()});

  auto r = w.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::relay(records::RelayErrorCode::kNotFound));

  Lines want;
  add_room_steps(want, "server");
  want.push_back("catch_up channel");
  want.push_back("catch_up conversation");
  want.push_back("pending conversation");
  add_tail(want);
  EXPECT_EQ(w.log->lines(), want);
}

TEST_F(DispatchTest, AnUndecodableRecordIsLeftOutAndTheRunGoesOn) {
  const Id16 server = w.add_room("server", GroupKindIndex::kServer);
  w.add_room("channel", GroupKindIndex::kChannel, GroupState::kActive, server);
  w.add_room("conversation", GroupKindIndex::kConversation);
  w.groups->fail("upkeep server", Fault{EngineError::crypto()});
  // After the channel's sweep a record that does not decode appears; the
  // conversations' sweep lists around it, and everything after it still runs.
  storage::Store* store =
      w.with_session([](UnlockedSession& s) { return s.identity().store.get(); });
  w.groups->on_step = [store](const std::string& line) {
    if (line == "upkeep channel") {
      const Id16 junk{0xee};
      ASSERT_TRUE(store->kv_put(kGroupRecordsNs, junk, Bytes{0x02}));
    }
  };

  auto r = w.run();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EngineError::crypto());  // the first step's failure
  Lines want;
  add_room_steps(want, "server");
  add_room_steps(want, "channel");
  add_room_steps(want, "conversation");
  add_tail(want);
  EXPECT_EQ(w.log->lines(), want);
  EXPECT_EQ(w.calls->queued(), 0u);
  // Said once, by one RoomChanged for its room, and no failure of its own.
  const Id16 junk{0xee};
  EXPECT_EQ(std::count_if(w.events.begin(), w.events.end(),
                          [&](const EngineEvent& e) {
                            const auto* changed = std::get_if<event::RoomChanged>(&e);
                            return changed != nullptr && changed->room == junk;
                          }),
            1);
}

TEST(DispatchRelayLossTest, EndsTheRunRightAfterTheRoom) {
  enum class Loss { kSecondServerCatchUp, kOwnDeviceStep };
  struct Case {
    const char* why;
    Loss loss;
  };
  const Case cases[] = {
      {"during the second server group's catch-up: no channel, conversation or own device",
       Loss::kSecondServerCatchUp},
      {"during the own-device step: no outbox", Loss::kOwnDeviceStep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    TrafficWorld t;
    t.calls->start_call(Id16{0xca});
    t.calls->queue(call_action::SubscribeSlot{5});
    const Id16 a = t.add_room("server-a", GroupKindIndex::kServer);
    t.add_room("server-b", GroupKindIndex::kServer);
    t.add_room("channel", GroupKindIndex::kChannel, GroupState::kActive, a);
    t.add_room("conversation", GroupKindIndex::kConversation);
    // The store lists the two servers in an order of its own.
    std::vector<std::string> servers;
    t.with_session([&](UnlockedSession& s) {
      auto records = list_group_records(*t.engine, s);
      ASSERT_TRUE(records.has_value());
      for (const GroupRecord& r : *records) {
        if (r.kind_index() == GroupKindIndex::kServer) servers.push_back(r.name);
      }
    });
    ASSERT_EQ(servers.size(), 2u);
    // An earlier error is dropped for the relay's.
    t.groups->fail("upkeep " + servers[0], Fault{EngineError::storage()});
    Lines want;
    add_room_steps(want, servers[0]);
    if (c.loss == Loss::kSecondServerCatchUp) {
      t.groups->fail("catch_up " + servers[1], Fault{EngineError::relay_unreachable(), true});
      want.push_back("catch_up " + servers[1]);
    } else {
      t.groups->fail("refresh_list", Fault{std::nullopt, true});
      add_room_steps(want, servers[1]);
      add_room_steps(want, "channel");
      add_room_steps(want, "conversation");
      want.push_back("refresh_list");
    }

    auto r = t.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), EngineError::relay_unreachable());
    EXPECT_EQ(t.log->lines(), want);
    EXPECT_EQ(t.calls->queued(), 1u);  // no call action carried out
  }
}

}  // namespace
}  // namespace orv::engine
