/*
 * Carries out the page's call commands on the engine. Starting and joining differ in their checks,
 * then share one path: claim_and_fetch claims the call slot and yields a ticket with a room token,
 * and join_media uses up both to enter the call server. Leaving and voice updates look at the call
 * state in a short scope and post their signal after it, still under the session lock. The two
 * queries copy what they need out of the call state and never touch the session.
 */
#include "desktop/commands/calls/calls.h"

#include <algorithm>
#include <stop_token>
#include <utility>

#include "core/calls/call_keys.h"
#include "core/engine/conversations/calls/call_media.h"
#include "core/engine/conversations/calls/call_rooms.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/conversations/calls/call_state.h"
#include "core/records/names.h"
#include "desktop/commands/mod/parse_args.h"
#include "desktop/config/checks.h"

namespace orv::desktop {

namespace {

using records::EngineError;

AppError engine_fault(const EngineError& e) { return app_error_from_engine(e); }

Result<records::Id16, AppError> room_arg(const std::string& room) { return parse_hex_id16_arg(room, "room"); }

AppError invalid_call() { return engine_fault(EngineError::invalid_input("call")); }

// same_settings: the engine's settings and the checked ones, byte for byte.
bool same_settings(const std::optional<engine::SfuSettings>& held, const engine::SfuSettings& checked) {
  // An engine without settings never matches. The address is compared as text, so LOCALHOST:4433
  // and localhost:4433 differ.
  return held && held->addr == checked.addr && held->cert_der == checked.cert_der;
}

// claim_and_fetch is what start_call and join_call do under one hold of
// the session lock: for join_call an accepted invite must be fresh; then
// the call state is claimed, the room checked, the Invite posted when
// there is one, and the room's token fetched. A failure releases the claim
// before the lock.
struct SetUp {
  // Stands for the claim on the call slot. Whoever holds it must pass it on to join_call_media or
  // give it up through release_call_ticket.
  engine::CallTicket ticket;
  records::SignedRoomToken token;
};
Result<SetUp, AppError> claim_and_fetch(engine::Engine& engine, const records::Id16& room,
                                        std::optional<records::call_signal::Invite> invite, bool invited,
                                        std::stop_token stop) {
  engine::SessionGuard guard = engine.lock_session();
  auto session = engine.unlocked_session(guard);
  if (!session) return Err(engine_fault(session.error()));
  // Comes before the claim, so a refusal here has nothing to undo. start_call passes false, as it
  // needs no invite.
  if (invited && !engine::call_invite_fresh(engine, room)) return Err(invalid_call());
  auto claimed = engine::claim_call_slot(engine, room);
  if (!claimed) return Err(engine_fault(claimed.error()));
  engine::CallTicket ticket = std::move(claimed).value();
  auto fail = [&](const EngineError& e) {
    // The claim goes while the session lock is still held; the other way round, the next command
    // to get the lock could still find the slot taken. The ticket is spent after this, so each use
    // of fail returns at once.
    engine::release_call_ticket(std::move(ticket));
    guard.release();
    return Err(engine_fault(e));
  };
  // Runs ahead of the post, so a room that allows no call is sent no Invite.
  if (auto checked = engine::call_room_check(engine, **session, room); !checked) return fail(checked.error());
  if (invite) {
    auto posted = engine::post_call_signal(engine, **session, room, records::CallSignal{std::move(*invite)}, stop);
    if (!posted) return fail(posted.error());
  }
  auto token = engine::fetch_room_token(engine, **session, room, stop);
  if (!token) return fail(token.error());
  // The claim survives a success: the ticket moves out unreleased, and the session lock ends with
  // the function, before the media join.
  return SetUp{std::move(ticket), std::move(token).value()};
}

// join_media joins the call server and, once the call is this device's,
// wakes the sync loop: the other members are heard of only by its passes.
Result<void, AppError> join_media(DesktopState& state, SetUp set_up, const records::Id16& room,
                                  const EngineHandle& engine, const engine::SfuSettings& settings) {
  auto joined = engine::join_call_media(std::move(set_up.ticket), room, std::move(set_up.token), engine, settings);
  if (!joined) return Err(engine_fault(joined.error()));
  state.bump(state.pass_wanted);
  return Ok();
}

}  // namespace

Result<void, AppError> start_call(DesktopState& state, const std::string& room) {
  const records::Id16 id = ORV_TRY(room_arg(room));
  const std::optional<AppConfig> config = current_config(state);
  if (!config) return Err(not_configured_error());
  if (!config->sfu) return Err(no_sfu_error());
  const engine::SfuSettings settings = ORV_TRY(check_sfu_config(*config->sfu));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // The Invite below advertises these settings and join_media connects with them, so a difference
  // from the engine's is refused here, before anything is claimed.
  if (!same_settings(engine->sfu_settings(), settings)) {
    return Err(engine_fault(EngineError::invalid_input("sfu")));
  }
  records::call_signal::Invite invite;
  invite.sfu_address = settings.addr;
  invite.certificate = settings.cert_der;
  invite.call_id = id;
  SetUp set_up = ORV_TRY(claim_and_fetch(*engine, id, std::move(invite), false, state.commands_stop.get_token()));
  return join_media(state, std::move(set_up), id, engine, settings);
}

Result<void, AppError> join_call(DesktopState& state, const std::string& room) {
  const records::Id16 id = ORV_TRY(room_arg(room));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // A copy, so join_media uses the server found here even if the engine's settings change in
  // between.
  const std::optional<engine::SfuSettings> settings = engine->sfu_settings();
  if (!settings) return Err(engine_fault(EngineError::invalid_input("sfu")));
  SetUp set_up = ORV_TRY(claim_and_fetch(*engine, id, std::nullopt, true, state.commands_stop.get_token()));
  return join_media(state, std::move(set_up), id, engine, *settings);
}

Result<void, AppError> leave_call(DesktopState& state, const std::string& room) {
  const records::Id16 id = ORV_TRY(room_arg(room));
  EngineHandle engine = ORV_TRY(current_engine(state));
  // claim_and_fetch holds this lock throughout, so a leave sent during that stage waits here; it
  // can cancel the set-up once that has moved on to the media join.
  engine::SessionGuard guard = engine->lock_session();
  auto session = engine->unlocked_session(guard);
  if (!session) return Err(engine_fault(session.error()));
  {
    engine::CallStateGuard call(engine->call_area());
    // A claim for another room doesn't settle the matter; the active call is looked at next. The
    // scope ends before the Leave is posted, since posting can block.
    if (call->join_claim && call->join_claim->room == id) {
      engine::cancel_join_claim(*call);
      return Ok();
    }
    if (!call->active || call->active->room != id) return Err(invalid_call());
  }
  // The call ends on this device whether or not the others hear of it.
  (void)engine::post_call_signal(*engine, **session, id, records::CallSignal{records::call_signal::Leave{}},
                                 state.commands_stop.get_token());
  (void)engine::take_current_call(*engine);
  return Ok();
}

void leave_call_on_close(DesktopState& state) {
  auto engine = current_engine(state);
  // Without a call the close waits on nothing, not even the session lock.
  if (!engine || !engine::call_active(**engine)) return;
  engine::SessionGuard guard = (*engine)->lock_session();
  // The Leave goes out before the state is dropped, because the call is given no room and has to
  // find it in the engine. With a locked session it is skipped and only the drop runs.
  if (auto session = (*engine)->unlocked_session(guard)) engine::post_leave_at_session_end(**engine, **session);
  engine::end_call_on_lock(**engine);
}

Result<void, AppError> set_voice_state(DesktopState& state, const std::string& room, bool muted, bool deafened,
                                       bool speaking) {
  const records::Id16 id = ORV_TRY(room_arg(room));
  EngineHandle engine = ORV_TRY(current_engine(state));
  engine::SessionGuard guard = engine->lock_session();
  auto session = engine->unlocked_session(guard);
  if (!session) return Err(engine_fault(session.error()));
  {
    engine::CallStateGuard call(engine->call_area());
    if (!call->active || call->active->room != id) return Err(invalid_call());
  }
  auto posted = engine::post_call_signal(*engine, **session, id,
                                         records::CallSignal{records::call_signal::Voice{muted, deafened, speaking}},
                                         state.commands_stop.get_token());
  if (!posted) return Err(engine_fault(posted.error()));
  return Ok();
}

Result<std::optional<std::string>, AppError> current_call(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  engine::CallStateGuard call(engine->call_area());
  if (!call->active) return std::optional<std::string>();
  return std::optional<std::string>(records::hex16_string(call->active->room));
}

Result<std::vector<std::string>, AppError> call_participants(DesktopState& state) {
  EngineHandle engine = ORV_TRY(current_engine(state));
  std::vector<records::Key32> identities;
  {
    engine::CallStateGuard call(engine->call_area());
    if (call->active) {
      // An identity with several devices can have several entries here. The keys are copied out so
      // that sorting and formatting run without the lock.
      for (const calls::ParticipantEntry& p : calls::call_participant_entries(call->active->keys)) {
        identities.push_back(p.identity);
      }
    }
  }
  // unique drops only equal neighbours, so the sort has to come first: B, A, B becomes A, B, B and
  // then A, B.
  std::sort(identities.begin(), identities.end());
  identities.erase(std::unique(identities.begin(), identities.end()), identities.end());
  std::vector<std::string> out;
  out.reserve(identities.size());
  for (const records::Key32& k : identities) out.push_back(records::hex32_string(k));
  return out;
}

}  // namespace orv::desktop
