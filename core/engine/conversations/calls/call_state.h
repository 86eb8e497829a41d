// The engine's one call: the call being set up (the claim), the active
// call with its frame keys, its queued work and its call-server
// connection, and what call signals told about each room.
//
// Thread contract: the state lives in the engine's CallArea behind the
// call-state lock, a plain mutex. Every critical section is short and waits
// for nothing: code that must post or send copies what it needs under the
// lock and works after releasing it. The lock may be taken while the
// engine's session lock is held, never the other way round; the call-server
// settings' lock is taken inside it, never around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/base/thread_annotations.h"
#include "core/calls/call_keys.h"
#include "core/calls/sfu_client.h"
#include "core/concurrency/mutex.h"
#include "core/concurrency/watch.h"
#include "core/engine/hub/seams/call_action.h"
#include "core/engine/hub/seams/seams.h"
#include "core/records/call.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;

// At most this many remote devices are kept per room; a signal that would
// add one more is ignored, so one member cannot grow the table without end.
inline constexpr size_t kMaxCallMembersPerRoom = 1'000;

// CallMemberKey is the key a device announced in a key update. Wiped when
// replaced or dropped.
struct CallMemberKey {
  uint64_t key_id = 0;
  SecretArray<32> key;
};

// CallMember is a remote device seen in a room's call: the slot of its last
// accepted Join and the key of its last key update.
struct CallMember {
  std::optional<uint64_t> slot;
  std::optional<CallMemberKey> key;
};

// RoomCallInfo is what call signals told about one room: when the last
// accepted Invite was made (Unix ms, never later than its arrival), who
// holds each slot, and the devices seen joining, keyed by identity ‖ device.
struct RoomCallInfo {
  std::optional<uint64_t> invited_at;
  std::map<uint64_t, calls::ParticipantId> slots;
  std::map<calls::ParticipantId, CallMember> members;
};

// JoinClaim is the call being set up. Its cancel source is fired when the
// claim is cancelled and also when the claim is dropped, so the set-up
// task's token stops either way. Move-only.
struct JoinClaim {
  records::Id16 room{};
  uint64_t generation = 0;
  std::stop_source cancel;

  JoinClaim(const records::Id16& r, uint64_t g) : room(r), generation(g) {}
  JoinClaim(JoinClaim&&) noexcept = default;
  JoinClaim& operator=(JoinClaim&&) noexcept = default;
  JoinClaim(const JoinClaim&) = delete;
  JoinClaim& operator=(const JoinClaim&) = delete;
  ~JoinClaim() { cancel.request_stop(); }
};

// ActiveCall is the device's active call. Its stop watch turns true when
// the call leaves the state in any way (the destructor sets it); dropping
// it wipes the keys, discards the outbox unsent and releases this handle
// of the connection. Move-only.
struct ActiveCall {
  calls::CallKeyState keys;
  std::vector<CallAction> outbox;
  std::shared_ptr<calls::SfuClient> client;
  std::shared_ptr<conc::Watch<bool>> stop = std::make_shared<conc::Watch<bool>>(false);
  records::Id16 room{};
  uint64_t own_slot = 0;
  records::SignedRoomToken own_token;
  // keys_from_group: the frame keys come from the MLS group key_group.
  bool keys_from_group = false;
  records::Id16 key_group{};

  explicit ActiveCall(calls::CallKeyState k) : keys(std::move(k)) {}
  ActiveCall(ActiveCall&&) noexcept = default;
  ActiveCall& operator=(ActiveCall&& o) noexcept {
    if (this != &o) {
      if (stop) stop->set(true);
      keys = std::move(o.keys);
      outbox = std::move(o.outbox);
      client = std::move(o.client);
      stop = std::move(o.stop);
      room = o.room;
      own_slot = o.own_slot;
      own_token = std::move(o.own_token);
      keys_from_group = o.keys_from_group;
      key_group = o.key_group;
    }
    return *this;
  }
  ActiveCall(const ActiveCall&) = delete;
  ActiveCall& operator=(const ActiveCall&) = delete;
  ~ActiveCall() {
    if (stop) stop->set(true);
  }
};

// CallState is one engine's call. `join_claim` is present only while no
// call is active; `generation` grows by one at every claim, and only its
// equality with a ticket's copy matters.
struct CallState {
  std::optional<JoinClaim> join_claim;
  std::optional<ActiveCall> active;
  std::map<records::Id16, RoomCallInfo> rooms;
  uint64_t generation = 0;
};

// CallArea is the engine's call state behind its lock.
class CallArea {
 private:
  friend class CallStateGuard;
  conc::Mutex mu_;
  CallState state_ ORV_GUARDED_BY(mu_);
};

// CallStateGuard holds the call-state lock for its scope and gives the
// state. Belongs to one thread; never held across a wait. It is made where
// it is held (`CallStateGuard state(engine.call_area())`), never returned
// from a function: the thread-safety analysis follows a scoped lock only
// from its own constructor.
class ORV_SCOPED_CAPABILITY CallStateGuard {
 public:
  explicit CallStateGuard(CallArea& area) ORV_ACQUIRE(area.mu_) ORV_NO_THREAD_SAFETY_ANALYSIS
      : lock_(area.mu_),
        state_(area.state_) {}
  ~CallStateGuard() ORV_RELEASE() {}
  CallStateGuard(const CallStateGuard&) = delete;
  CallStateGuard& operator=(const CallStateGuard&) = delete;

  CallState& operator*() const { return state_; }
  CallState* operator->() const { return &state_; }

 private:
  conc::MutexLock lock_;
  CallState& state_;
};


// CallTicket is what a claim gives the task that sets the call up: the
// engine (which must outlive the ticket), the claim's generation, the
// unlock token at claim time and the token that stops when the claim is
// cancelled or dropped. Dropping a ticket releases it (release_call_ticket).
// Move-only.
class CallTicket {
 public:
  CallTicket(Engine& engine, uint64_t generation, uint64_t unlock_token, std::stop_token cancelled)
      : engine_(&engine),
        generation_(generation),
        unlock_token_(unlock_token),
        cancelled_(std::move(cancelled)) {}
  CallTicket(CallTicket&& o) noexcept
      : engine_(o.engine_),
        generation_(o.generation_),
        unlock_token_(o.unlock_token_),
        cancelled_(std::move(o.cancelled_)) {
    o.engine_ = nullptr;
  }
  CallTicket& operator=(CallTicket&&) = delete;
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;
  ~CallTicket();

  Engine& engine() const { return *engine_; }
  uint64_t generation() const { return generation_; }
  uint64_t unlock_token() const { return unlock_token_; }
  const std::stop_token& cancelled() const { return cancelled_; }

 private:
  Engine* engine_;
  uint64_t generation_;
  uint64_t unlock_token_;
  std::stop_token cancelled_;
};

// claim_call_slot claims the call state for setting a call up in `room`:
// InvalidInput "call" while a call is active or being set up, whatever its
// room, with nothing changed.
Result<CallTicket, records::EngineError> claim_call_slot(Engine& engine, const records::Id16& room);

// release_call_ticket clears the claim when it is still the ticket's own
// (same generation), which stops the claim's token; a newer claim is left
// alone.
void release_call_ticket(CallTicket ticket);

// cancel_join_claim takes the pending claim out and fires its cancel; the
// caller holds the call-state lock.
void cancel_join_claim(CallState& state);

// take_current_call takes the active call out (its stop set, its keys
// wiped, its outbox dropped, its connection handle released) and gives its
// room; none without an active call. The claim and the rooms stay. Raises
// Emptied for the room when nobody else is known in its call
// (note_if_emptied), nothing otherwise.
std::optional<records::Id16> take_current_call(Engine& engine);

// call_active: whether this device holds an active call (one being set up
// does not count). Takes the call-state lock.
bool call_active(Engine& engine);

// end_call_on_lock drops the active call, fires the pending claim's cancel
// and clears every room's record (member keys wiped). Run at every point
// where a session ends; raises nothing.
void end_call_on_lock(Engine& engine);

// kLeaveAtEndBound is how long the Leave of a call that a session end (or
// the program's close) takes down may wait for the relay: a silent or
// unreachable relay must not hold up the lock, and past the bound the call
// is dropped unheard, as if no Leave had been tried.
inline constexpr std::chrono::milliseconds kLeaveAtEndBound{2000};

// post_leave_at_session_end posts Leave into the active call's room through
// `session`, the session that is about to end, so that the other side's
// devices hear the call end as after a leave; the caller holds the session
// lock and drops the call afterwards (end_call_on_lock). The post gives up
// at kLeaveAtEndBound or when `stop` fires, and its failure is not told.
// It leaves nothing local to lose: a call signal is never stored, and what
// the send spends (the stamp, the message keys) is saved before it leaves.
// Without an active call nothing is posted.
void post_leave_at_session_end(Engine& engine, UnlockedSession& session, std::stop_token stop = {});

// EngineCallSteps is the call-action flush's view of the active call: its
// outbox, room and connection, and the room send path for the signals; and
// the receiving paths' view of the call state (call_signals.h: the three
// receiving steps are its functions of the same names).
class EngineCallSteps final : public CallSteps {
 public:
  std::optional<TakenCallActions> take_call_actions(Engine& engine) override;
  StepResult send_call_signal(Engine& engine, UnlockedSession& session, const records::Id16& room,
                              const records::CallSignal& signal, std::stop_token stop) override;
  std::vector<EngineEvent> receive_call_signal(Engine& engine, UnlockedSession& session,
                                               const records::RoomOp& op) override;
  std::vector<EngineEvent> prune_call_members(Engine& engine, UnlockedSession& session,
                                              const records::Id16& server) override;
  void keep_call_keys_with_group(Engine& engine, const MlsContext& context) override;
};

}  // namespace orv::engine
