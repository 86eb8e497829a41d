// room_post_permission over every kind of room a device can hold, with the
// server's state in a real store: the bit each operation needs in a
// private channel, and the rooms that are not for posting into.
#include <gtest/gtest.h>

#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/conversations/posting/post.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/testing/server_world.h"
#include "core/servers/permissions.h"
#include "core/servers/testing/log_builder.h"

namespace orv::engine::testing {
namespace {

namespace so = records::server_op;
namespace st = servers::testing;
using records::EngineError;

// A single table drives the test. The owner's key builds a server log in memory, its final state
// and one group record per room go into the device's store, and each case then asks for a verdict
// on one operation. Nothing is posted, so a verdict can depend only on what was stored here.
TEST(RoomPostPermission, ByRoomKindAndTheBitEachOperationNeeds) {
  ServerWorld w(1);
  GroupMember& m = w[0];
  const auto owner = st::key_pair(1);
  st::LogBuilder log(owner);
  const Id16 text = log.channel(1);
  const Id16 voice = log.channel(2);
  const Id16 gone = log.channel(3);
  ASSERT_TRUE(log.add(owner, so::CreateChannel{st::id16(1), std::nullopt, "t", records::ChannelKind::kText, true}));
  ASSERT_TRUE(log.add(owner, so::CreateChannel{st::id16(2), std::nullopt, "v", records::ChannelKind::kVoice, true}));
  ASSERT_TRUE(log.add(owner, so::CreateChannel{st::id16(3), std::nullopt, "g", records::ChannelKind::kText, true}));
  ASSERT_TRUE(log.add(owner, so::DeleteChannel{gone}));
  // The two overrides share only bit 0x01. A message passes under 0x03 and is refused under 0x05,
  // so bit 0x02 decides it; the call passes in the voice channel, whose override has 0x04 instead.
  ASSERT_TRUE(log.add(owner, so::SetOverride{text, servers::kMemberRole, 0x03, 0}));
  ASSERT_TRUE(log.add(owner, so::SetOverride{voice, servers::kMemberRole, 0x05, 0}));
  const Id16 server = log.state().id;
  const Id16 stateless = st::id16(0x70);
  const Id16 conversation = st::id16(0x71);
  const Id16 direct = st::id16(0x72);
  const Id16 orphan = st::id16(0x73);  // a channel room of a server without state
  ASSERT_TRUE(m.with_session([&](UnlockedSession& s) {
    storage::WriteBatch batch;
    records::ServerRecord record;
    record.state = log.state();
    batch.add_put(kServersNamespace, server, record.to_versioned());
    auto put = [&](const Id16& room, records::GroupKind kind) {
      put_group_record(GroupRecord{room, room, std::move(kind), "r", 0, 0, GroupState::kActive}, batch);
    };
    put(server, records::group_kind::Kind1{});
    put(conversation, records::group_kind::Kind0{});
    // The deleted channel gets an active group record like the others, so its refusal has to come
    // from the server's state. Without a record it would look like the direct room, which is
    // allowed.
    for (const Id16& c : {text, voice, gone}) put(c, records::group_kind::Channel{server});
    put(orphan, records::group_kind::Channel{stateless});
    return s.identity().store->commit_batch(batch);
  }).has_value());

  namespace ro = records::room_op;
  const records::RoomOpKind message = ro::Message{Bytes{'x'}, std::nullopt, {}};
  // The pin and the reaction name a message that is stored nowhere, so the verdicts expected here
  // do not depend on the target existing.
  const records::RoomOpKind pin = ro::Pin{st::id16(9)};
  const records::RoomOpKind react = ro::React{st::id16(9), "a", std::nullopt};
  const records::RoomOpKind call = ro::Call{records::CallSignal{records::call_signal::Leave{}}};
  struct Case {
    const char* why;
    Id16 room;
    records::RoomOpKind kind;
    std::optional<EngineError> expected;
  };
  // The text channel's override also lacks 0x04, yet a call there must give invalid input rather
  // than not permitted: the kind of channel counts before the bits do.
  const Case cases[] = {
      {"a direct room (no group record)", direct, message, std::nullopt},
      {"a group conversation", conversation, pin, std::nullopt},
      {"a server's own room", server, message, EngineError::invalid_input("room")},
      {"a channel of a server without state", orphan, message, EngineError::invalid_input("room")},
      {"a deleted channel", gone, message, EngineError::invalid_input("request")},
      {"a message where an override lets Member write", text, message, std::nullopt},
      {"a reaction likewise", text, react, std::nullopt},
      {"a pin without manage-channels", text, pin, EngineError::not_permitted()},
      {"a call signal in a text channel", text, call, EngineError::invalid_input("request")},
      {"a call signal in a voice channel with the call bit", voice, call, std::nullopt},
      {"a message in a voice channel without the write bit", voice, message, EngineError::not_permitted()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto verdict = locked(m, [&](Engine& e, UnlockedSession& s) {
      records::RoomOp op;
      op.room = c.room;
      op.author = m.identity;
      op.kind = c.kind;
      return room_post_permission(e, s, c.room, op);
    });
    if (c.expected) {
      // This has to be an assertion that stops the test, because the next line reads an error that
      // exists only on refusal.
      ASSERT_FALSE(verdict.has_value());
      EXPECT_EQ(verdict.error(), *c.expected);
    } else {
      EXPECT_TRUE(verdict.has_value()) << verdict.error().code();
    }
  }
}

}  // namespace
}  // namespace orv::engine::testing
