/*
 * Moves the engine's single call slot between free, claimed and active, changing it only under the
 * call-state lock. A claim gives its ticket a generation number, and the ticket's destructor uses
 * it to clear that claim and no other. Code that ends a call moves it out of the state under the
 * lock and destroys it after release. Posting Leave reads the room from the active call, so it has
 * to run before the call is dropped.
 */
#include "core/engine/conversations/calls/call_state.h"

#include <utility>
#include <vector>

#include "core/concurrency/timer.h"
#include "core/engine/conversations/calls/call_media.h"
#include "core/engine/conversations/calls/call_signals.h"
#include "core/engine/hub/engine.h"
#include "core/engine/conversations/posting/post.h"

namespace orv::engine {

namespace {

// release_generation clears the claim when it still carries `generation`.
void release_generation(Engine& engine, uint64_t generation) {
  CallStateGuard state(engine.call_area());
  // A ticket can outlive its claim: with claim 1 cancelled and claim 2 pending, releasing ticket 1
  // compares 2 with 1 and does nothing.
  if (state->join_claim && state->join_claim->generation == generation) state->join_claim.reset();
}

}  // namespace

CallTicket::~CallTicket() {
  // A moved-from ticket has a null engine, so moving a ticket does not release its claim.
  if (engine_ != nullptr) release_generation(*engine_, generation_);
}

Result<CallTicket, records::EngineError> claim_call_slot(Engine& engine, const records::Id16& room) {
  CallStateGuard state(engine.call_area());
  if (state->active || state->join_claim) return Err(records::EngineError::invalid_input("call"));
  // Raised before the claim is made, so claim and ticket share the new number; the first claim on
  // a fresh state gets 1.
  ++state->generation;
  state->join_claim.emplace(room, state->generation);
  return CallTicket(engine, state->generation, engine.unlock_token(), state->join_claim->cancel.get_token());
}

void release_call_ticket(CallTicket ticket) {
  // The ticket's destructor does the work when it goes out of scope here.
  (void)ticket;
}

void cancel_join_claim(CallState& state) {
  std::optional<JoinClaim> claim = std::move(state.join_claim);
  // Moving from an optional leaves it engaged, so without the reset the slot would still read as
  // claimed.
  state.join_claim.reset();
  // Stop callbacks run here, on this thread with the lock held, so none may take the call-state
  // lock.
  if (claim) claim->cancel.request_stop();
}

std::optional<records::Id16> take_current_call(Engine& engine) {
  std::optional<ActiveCall> taken;
  std::vector<EngineEvent> events;
  {
    CallStateGuard state(engine.call_area());
    if (!state->active) return std::nullopt;
    taken = std::move(state->active);
    state->active.reset();
    taken->stop->set(true);
    note_if_emptied(*state, taken->room, events);
  }
  // Dropped outside the lock: the last connection handle may close the
  // connection, which is no work for a critical section.
  const records::Id16 room = taken->room;
  taken.reset();
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  return room;
}

bool call_active(Engine& engine) {
  CallStateGuard state(engine.call_area());
  return state->active.has_value();
}

void end_call_on_lock(Engine& engine) {
  std::optional<ActiveCall> call;
  std::map<records::Id16, RoomCallInfo> rooms;
  {
    CallStateGuard state(engine.call_area());
    call = std::move(state->active);
    state->active.reset();
    if (call) call->stop->set(true);
    cancel_join_claim(*state);
    rooms = std::move(state->rooms);
    state->rooms.clear();
  }
  call.reset();
  rooms.clear();  // member keys wipe themselves
}

void post_leave_at_session_end(Engine& engine, UnlockedSession& session, std::stop_token stop) {
  std::optional<records::Id16> room;
  {
    CallStateGuard state(engine.call_area());
    // Only the room is copied out: the post below may wait up to 2000 ms, which must not happen
    // under the lock.
    if (state->active) room = state->active->room;
  }
  if (!room) return;
  std::stop_source bound;
  // If `stop` has already fired, the callback runs in this constructor and the post starts with a
  // stopped token.
  std::stop_callback outer(stop, [&bound] { bound.request_stop(); });
  // Made after `bound` so that it is gone, its thread joined, before the
  // source it fires.
  conc::Timer timer;
  timer.schedule_after(kLeaveAtEndBound, [&bound] { bound.request_stop(); });
  (void)post_call_signal(engine, session, *room, records::CallSignal{records::call_signal::Leave{}},
                         bound.get_token());
}

std::optional<TakenCallActions> EngineCallSteps::take_call_actions(Engine& engine) {
  CallStateGuard state(engine.call_area());
  if (!state->active) return std::nullopt;
  TakenCallActions taken;
  taken.room = state->active->room;
  // A shared handle, so the connection outlives a call that is dropped while the caller still
  // works through the actions.
  taken.connection = state->active->client;
  taken.actions = std::move(state->active->outbox);
  state->active->outbox.clear();
  return taken;
}

StepResult EngineCallSteps::send_call_signal(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                             const records::CallSignal& signal, std::stop_token stop) {
  auto posted = post_room_op(engine, session, room, records::room_op::Call{signal}, stop);
  if (!posted) return Err(posted.error());
  return Ok();
}

std::vector<EngineEvent> EngineCallSteps::receive_call_signal(Engine& engine, UnlockedSession& session,
                                                              const records::RoomOp& op) {
  // The `engine::` is needed: the bare name would find this member and recurse without end.
  return engine::receive_call_signal(engine, session, op);
}

std::vector<EngineEvent> EngineCallSteps::prune_call_members(Engine& engine, UnlockedSession& session,
                                                             const records::Id16& server) {
  return engine::prune_call_members(engine, session, server);
}

void EngineCallSteps::keep_call_keys_with_group(Engine& engine, const MlsContext& context) {
  engine::keep_call_keys_with_group(engine, context);
}

}  // namespace orv::engine
