// Test-only set-up of an active call, as the media session would install
// one: a connected (recording) call-server client, the frame keys and the
// own token, with the claim cleared.
#pragma once

#include <memory>
#include <utility>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/engine.h"
#include "core/engine/testing/fake_sfu_client.h"

namespace orv::engine::testing {

// install_active_call puts `call` in place of any active call and clears
// the claim.
inline void install_active_call(Engine& engine, ActiveCall call) {
  CallStateGuard state(engine.call_area());
  state->join_claim.reset();
  state->active = std::move(call);
}

// random_active_call is a direct-room call with random keys in `room`, on
// `own_slot`, connected through `client`.
inline ActiveCall random_active_call(const records::Id16& room, const records::Key32& identity,
                                     const records::Id16& device, uint64_t own_slot,
                                     std::shared_ptr<FakeSfuClient> client) {
  auto made = calls::random_call_keys(identity, device, own_slot);
  if (!made) std::abort();
  ActiveCall call(std::move(made->state));
  call.client = std::move(client);
  call.room = room;
  call.own_slot = own_slot;
  call.own_token.body.room = room;
  call.own_token.body.slot = own_slot;
  return call;
}

// derived_active_call is an MLS-room call whose keys follow `secret`, the
// secret of group `key_group`.
inline ActiveCall derived_active_call(const records::Id16& room, const records::Id16& key_group,
                                      calls::CallSecret secret, const records::Key32& identity,
                                      const records::Id16& device, uint64_t own_slot,
                                      std::shared_ptr<FakeSfuClient> client) {
  auto made = calls::derived_call_keys(std::move(secret), room, identity, device, own_slot);
  if (!made) std::abort();
  ActiveCall call(std::move(made).value());
  call.client = std::move(client);
  call.room = room;
  call.own_slot = own_slot;
  call.own_token.body.room = room;
  call.own_token.body.slot = own_slot;
  call.keys_from_group = true;
  call.key_group = key_group;
  return call;
}

}  // namespace orv::engine::testing
