// Test-only call set-up over real engines: the test call server started
// for a world's relay and clock, and a call entered as the call commands
// enter it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "core/engine/conversations/calls/call_media.h"
#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/engine.h"
#include "core/engine/testing/group_driver.h"
#include "test-sfu/test_sfu.h"

namespace orv::engine::testing {

// start_call_server starts the test call server admitting the tokens of
// `world`'s relay by the world's clock, and points every engine of the
// world at it. A server that does not start ends the test binary: nothing
// after it could run.
template <class World>
std::unique_ptr<test_sfu::TestSfu> start_call_server(World& world) {
  test_sfu::Options o;
  o.relay_id = world.server->relay_id();
  o.clock = world.clock.get();
  auto started = test_sfu::TestSfu::start(std::move(o));
  if (!started) {
    ADD_FAILURE() << "test call server: " << started.error();
    std::abort();
  }
  std::unique_ptr<test_sfu::TestSfu> sfu = std::move(started).value();
  for (auto& d : world.devices) d->engine->set_sfu_config(SfuSettings{sfu->addr(), sfu->cert_der()});
  return sfu;
}

// enter_call sets a call up at m as the call commands do: claim, room
// check, the Invite when m starts the call, and the token under the
// session lock, then the media session without it.
inline EngineResult<void> enter_call(GroupMember& m, const records::Id16& room, bool start,
                                     const test_sfu::TestSfu& sfu) {
  std::optional<CallTicket> ticket;
  std::optional<records::SignedRoomToken> token;
  {
    SessionGuard guard = m.engine->lock_session();
    UnlockedSession* s = ORV_TRY(m.engine->unlocked_session(guard));
    if (!start && !call_invite_fresh(*m.engine, room)) return Err(records::EngineError::invalid_input("call"));
    ticket.emplace(ORV_TRY(claim_call_slot(*m.engine, room)));
    ORV_TRY(call_room_check(*m.engine, *s, room));
    if (start) {
      records::call_signal::Invite invite;
      invite.sfu_address = sfu.addr();
      invite.certificate = sfu.cert_der();
      invite.call_id = room;
      ORV_TRY(post_call_signal(*m.engine, *s, room, records::CallSignal{std::move(invite)}));
    }
    token = ORV_TRY(fetch_room_token(*m.engine, *s, room));
  }
  return join_call_media(std::move(*ticket), room, std::move(*token), m.engine, *m.engine->sfu_settings());
}

}  // namespace orv::engine::testing
