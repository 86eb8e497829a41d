#include "core/engine/conversations/calls/call_media.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/calls/call_keys.h"
#include "core/calls/sfu_client.h"
#include "core/concurrency/select.h"
#include "core/concurrency/task_pool.h"
#include "core/engine/conversations/calls/call_flush.h"
#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/conversations/posting/post.h"
#include "core/records/signing.h"

namespace orv::engine {

namespace {

using records::EngineError;

records::call_signal::KeyUpdate key_update_of(const calls::KeyUpdate& own) {
  records::call_signal::KeyUpdate update;
  update.key_id = own.key_id;
  std::copy(own.base_key.span().begin(), own.base_key.span().end(), update.key.begin());
  return update;
}

// end_lost_call takes the call out when it is still the one whose stop
// watch is `stop` (so still on the connection that was lost), posts Leave
// into its room while the session that joined is still unlocked, so that
// the other side's devices hear the call's end as they would after a
// leave, and then tells the page; a call that already ended, or a later
// one, stays as it is. Takes the session lock for the post.
void end_lost_call(Engine& engine, const std::shared_ptr<conc::Watch<bool>>& stop, uint64_t unlock_token,
                   std::stop_token cancel) {
  std::optional<ActiveCall> lost;
  std::vector<EngineEvent> events;
  {
    CallStateGuard state(engine.call_area());
    if (!state->active || state->active->stop != stop) return;
    lost = std::move(state->active);
    state->active.reset();
    lost->stop->set(true);
    events.emplace_back(event::Call{CallEvent{CallEvent::Ended{lost->room}}});
    note_if_emptied(*state, lost->room, events);
  }
  // Dropped outside the lock: releasing the connection is no work for a
  // critical section.
  const records::Id16 room = lost->room;
  lost.reset();
  {
    SessionGuard guard = engine.lock_session();
    if (auto session = engine.unlocked_session_for(guard, unlock_token)) {
      (void)post_call_signal(engine, **session, room, records::CallSignal{records::call_signal::Leave{}}, cancel);
    }
  }
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
}

// watch_connection starts the job that ends the call when its call server
// is lost. It runs on the pool of the calling task, never on the thread
// that reports the loss (the QUIC one), and holds neither the engine nor
// the connection alive: it ends when the call ends, the connection goes or
// the pool shuts down. Without a calling pool nothing watches.
void watch_connection(const std::shared_ptr<Engine>& engine, const std::shared_ptr<calls::SfuClient>& client,
                      const std::shared_ptr<conc::Watch<bool>>& stop, uint64_t unlock_token) {
  conc::TaskPool* pool = conc::TaskPool::current();
  if (pool == nullptr) return;
  // Both observers are made before the job starts, so a loss reported from
  // now on is seen however soon it comes.
  auto closed = std::make_shared<conc::WatchObserver<bool>>(client->closed().observe());
  auto stopped = std::make_shared<conc::WatchObserver<bool>>(stop->observe());
  const bool closed_already = client->closed().get();
  (void)pool->submit([weak = std::weak_ptr<Engine>(engine), stop, closed, stopped, closed_already, unlock_token,
                      pool_stop = pool->stop_token()] {
    bool lost = closed_already;
    while (!lost) {
      if (stopped->get()) return;
      auto ready = conc::wait_first(pool_stop, conc::kNoDeadline, closed.get(), stopped.get());
      if (!ready) return;
      if (*ready == 0) {
        auto seen = closed->try_changed();
        // A closed watch without the value true is a connection dropped
        // with its call: nothing was lost.
        if (!seen) return;
        lost = *seen;
      } else {
        (void)stopped->try_changed();
      }
    }
    if (std::shared_ptr<Engine> alive = weak.lock()) end_lost_call(*alive, stop, unlock_token, pool_stop);
  });
}

}  // namespace

EngineResult<records::SignedRoomToken> fetch_room_token(Engine& engine, UnlockedSession& session,
                                                        const records::Id16& room, std::stop_token stop) {
  const CallRoomKind kind = ORV_TRY(call_room_kind(engine, session, room));
  if (kind.from_group) {
    // Only the group's being held and active matters here; the secret is
    // exported again when the call's keys are made.
    (void)ORV_TRY(open_call_group(engine, session, kind.key_group));
  }
  relay::RoomTokenRequest request;
  request.room = room;
  const identity::IdentityContext& id = session.identity();
  auto reply = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().post_room_token(stop, token, request);
  });
  if (!reply) return Err(engine_error_from_relay(reply.error()));
  const records::Key32& relay_key = engine.config().relay_id;
  auto body = records::verify_room_token(*reply, relay_key);
  if (!body || (*body)->relay_id != relay_key || (*body)->room != room) {
    return Err(EngineError::relay_untrusted());
  }
  return std::move(reply).value();
}

EngineResult<void> post_call_signal(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                    records::CallSignal signal, std::stop_token stop) {
  auto posted = post_room_op(engine, session, room, records::room_op::Call{std::move(signal)}, stop);
  if (!posted) return Err(posted.error());
  return Ok();
}

bool call_invite_fresh(Engine& engine, const records::Id16& room) {
  const uint64_t now = engine.now_ms();
  CallStateGuard state(engine.call_area());
  auto info = state->rooms.find(room);
  if (info == state->rooms.end() || !info->second.invited_at) return false;
  const uint64_t at = *info->second.invited_at;
  return (now > at ? now - at : 0) <= kInviteMaxAgeMs;
}

EngineResult<void> join_call_media(CallTicket ticket, const records::Id16& room, records::SignedRoomToken token,
                                   const std::shared_ptr<Engine>& handle, const SfuSettings& settings,
                                   const calls::SfuLimits& limits) {
  Engine& engine = *handle;
  // The connection is made with no lock held, so that the claim's cancel
  // (leave_call, a session end) can end the attempt at any time.
  auto connected = calls::connect_sfu(settings.addr, settings.cert_der, token, ticket.cancelled(), limits);
  const bool cancelled = ticket.cancelled().stop_requested();

  SessionGuard guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session_for(guard, ticket.unlock_token()));
  bool still_ours = false;
  {
    CallStateGuard state(engine.call_area());
    still_ours = state->join_claim && state->join_claim->generation == ticket.generation();
  }
  if (cancelled || !still_ours) return Err(EngineError::invalid_input("call"));
  if (!connected) return Err(calls::engine_error_from_media(connected.error()));
  std::shared_ptr<calls::SfuClient> client = std::move(connected).value();

  ORV_TRY(call_room_check(engine, *session, room));
  const CallRoomKind kind = ORV_TRY(call_room_kind(engine, *session, room));
  const records::Key32 own = session->identity().keys.identity_key();
  const records::Id16 device = session->identity().device_id;
  const uint64_t slot = client->slot();

  std::optional<calls::CallKeyState> keys;
  std::optional<records::call_signal::KeyUpdate> announce;
  if (kind.from_group) {
    calls::CallSecret secret = ORV_TRY(open_call_group(engine, *session, kind.key_group));
    auto derived = calls::derived_call_keys(std::move(secret), room, own, device, slot);
    if (!derived) return Err(EngineError::crypto());
    keys = std::move(derived).value();
  } else {
    auto drawn = calls::random_call_keys(own, device, slot);
    if (!drawn) return Err(EngineError::crypto());
    announce = key_update_of(drawn->update);
    keys = std::move(drawn->state);
  }

  const CallScope scope = call_scope_of_room(engine, *session, room);
  ActiveCall call(std::move(*keys));
  call.client = client;
  call.room = room;
  call.own_slot = slot;
  call.own_token = token;
  call.keys_from_group = kind.from_group;
  call.key_group = kind.key_group;
  const std::shared_ptr<conc::Watch<bool>> stop = call.stop;
  {
    CallStateGuard state(engine.call_area());
    state->join_claim.reset();
    if (auto info = state->rooms.find(room); info != state->rooms.end()) {
      for (const auto& [who, member] : info->second.members) {
        if (!member.slot) continue;
        const records::Key32 identity = identity_of(who);
        if (!call_permitted(engine, scope, identity)) continue;
        const records::Id16 member_device = device_of(who);
        calls::install_participant_key(call.keys, identity, member_device, *member.slot);
        if (member.key) {
          calls::set_participant_key(call.keys, identity, member_device, member.key->key_id,
                                     member.key->key.clone());
        }
        call.outbox.emplace_back(call_action::SubscribeSlot{*member.slot});
      }
    }
    state->active = std::move(call);
  }
  watch_connection(handle, client, stop, ticket.unlock_token());
  client.reset();

  auto joined = post_call_signal(engine, *session, room,
                                 records::CallSignal{records::call_signal::Join{slot, std::move(token)}});
  if (joined && announce) joined = post_call_signal(engine, *session, room, records::CallSignal{*announce});
  if (!joined) {
    (void)take_current_call(engine);
    return Err(joined.error());
  }
  flush_call_actions(engine, *session);
  return Ok();
}

}  // namespace orv::engine
