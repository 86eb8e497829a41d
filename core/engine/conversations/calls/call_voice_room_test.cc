// A call in a server's public voice room between real engines on the test
// relay and the test call server over 127.0.0.1: the one who starts it
// hears of the second as soon as one mailbox pass brings the second's Join,
// and each then holds the other as a participant.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_media.h"
#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/conversations/servers/channels.h"
#include "core/engine/testing/call_server.h"
#include "core/engine/testing/server_world.h"
#include "test-sfu/test_sfu.h"

namespace orv::engine {
namespace {

using testing::GroupMember;
using testing::ServerWorld;

// VoiceWorld: befriended identities on the test relay and the test call
// server admitting that relay's tokens by the same clock.
struct VoiceWorld {
  explicit VoiceWorld(size_t identities) : w(identities) { sfu = testing::start_call_server(w); }

  // enter sets a call up at m as the call commands do.
  EngineResult<void> enter(GroupMember& m, const Id16& room, bool start) {
    return testing::enter_call(m, room, start, *sfu);
  }

  ServerWorld w;
  std::unique_ptr<test_sfu::TestSfu> sfu;
};

// call_events are the call events among `events`.
std::vector<CallEvent> call_events(const std::vector<EngineEvent>& events) {
  std::vector<CallEvent> out;
  for (const EngineEvent& e : events) {
    if (const auto* call = std::get_if<event::Call>(&e)) out.push_back(call->event);
  }
  return out;
}

// participants are the identities m's active call holds keys for.
std::vector<Key32> participants(GroupMember& m) {
  std::vector<Key32> out;
  CallStateGuard state(m.engine->call_area());
  if (!state->active) return out;
  for (const calls::ParticipantEntry& p : calls::call_participant_entries(state->active->keys)) {
    out.push_back(p.identity);
  }
  return out;
}

TEST(CallVoiceRoomTest, TheFirstInTheRoomHearsTheSecondJoinAtItsNextPass) {
  VoiceWorld vw(2);
  ServerWorld& w = vw.w;
  GroupMember& a = w[0];
  GroupMember& b = w[1];
  const Id16 server = w.create_server(a, "Guild");
  ASSERT_TRUE(w.add_to_server(a, server, {&b}).has_value());
  w.run_passes();
  auto made = create_channel(*a.engine, server, "Lounge", std::nullopt, records::ChannelKind::kVoice, false);
  ASSERT_TRUE(made.has_value()) << made.error().code();
  const Id16 room = *made;
  w.run_passes();

  ASSERT_TRUE(vw.enter(a, room, true).has_value());
  EXPECT_EQ(participants(a), std::vector<Key32>{});

  const std::vector<CallEvent> told_b = call_events(w.mailbox_pass(b));
  EXPECT_NE(std::find(told_b.begin(), told_b.end(), CallEvent{CallEvent::Invited{room, a.identity}}), told_b.end())
      << "B never heard the call start";
  ASSERT_TRUE(vw.enter(b, room, false).has_value());
  EXPECT_EQ(participants(b), std::vector<Key32>{a.identity});

  // A's very next pass brings B's Join: the page hears of B then.
  const std::vector<CallEvent> told_a = call_events(w.mailbox_pass(a));
  EXPECT_NE(std::find(told_a.begin(), told_a.end(), CallEvent{CallEvent::Joined{room, b.identity}}), told_a.end())
      << "A's pass brought no Joined for B; A heard " << told_a.size() << " call events";
  EXPECT_EQ(participants(a), std::vector<Key32>{b.identity});

  // A's answer to the newcomer changes nothing B shows.
  const std::vector<CallEvent> told_b_again = call_events(w.mailbox_pass(b));
  EXPECT_EQ(std::count_if(told_b_again.begin(), told_b_again.end(),
                          [](const CallEvent& e) { return std::holds_alternative<CallEvent::Left>(e.value); }),
            0);
  EXPECT_EQ(participants(b), std::vector<Key32>{a.identity});
}

}  // namespace
}  // namespace orv::engine
