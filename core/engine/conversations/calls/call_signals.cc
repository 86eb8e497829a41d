/*
 * Turns call signals received from other devices into changes to per-room call records, to the
 * active call's keys and to its outbox, and returns the events they raise. receive_call_signal
 * filters by author and age, takes the call-state lock and hands a Received bundle to the branch
 * for the signal's kind. Two records sit side by side: a room's members and slots, kept even when
 * this device is not in the call, and the active call's participant table, so joins, leaves and
 * pruning have to update both. Outbox entries are queued here under the lock, not carried out.
 * note_if_emptied has to run after the removals, because it judges by who is left.
 */
#include "core/engine/conversations/calls/call_signals.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "core/engine/conversations/calls/call_state.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/seams/channel_posting.h"
#include "core/records/signing.h"

namespace orv::engine {

// A participant id is the 32 identity bytes followed by the device bytes. The offset 32 here and
// in device_of has to match the layout calls::participant_id builds.
records::Key32 identity_of(const calls::ParticipantId& p) {
  records::Key32 out{};
  std::copy(p.begin(), p.begin() + 32, out.begin());
  return out;
}
records::Id16 device_of(const calls::ParticipantId& p) {
  records::Id16 out{};
  std::copy(p.begin() + 32, p.end(), out.begin());
  return out;
}

namespace {

using calls::ParticipantId;

// One overload per event kind, each wrapping its event twice: into the CallEvent variant, then
// into the event::Call that EngineEvent carries.
EngineEvent call_event(CallEvent::Joined e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::Left e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::Invited e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::InviteRefused e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::SlotContested e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::Ended e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::Voice e) { return event::Call{CallEvent{e}}; }
EngineEvent call_event(CallEvent::Emptied e) { return event::Call{CallEvent{e}}; }

// same_address compares two call-server addresses with ASCII letters
// folded to lower case and nothing else folded.
bool same_address(std::string_view a, std::string_view b) {
  // The lengths have to match first, since the loop indexes b by a's length.
  if (a.size() != b.size()) return false;
  // "Sfu.Example:4433" and "sfu.EXAMPLE:4433" come out equal; a byte outside A-Z has to match
  // exactly, whatever the locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The binary search needs call_participant_list to answer in ascending order. Callers ask after
// the participant table was changed, so the answer covers those who remain.
bool slot_held(const calls::CallKeyState& keys, uint64_t slot) {
  const std::vector<uint64_t> held = calls::call_participant_list(keys);
  return std::binary_search(held.begin(), held.end(), slot);
}

// member_for finds the device's member entry, making an empty one when
// there is room; nullptr when the room is full.
CallMember* member_for(RoomCallInfo& info, const ParticipantId& who) {
  auto it = info.members.find(who);
  if (it != info.members.end()) return &it->second;
  if (info.members.size() >= kMaxCallMembersPerRoom) return nullptr;
  return &info.members[who];
}

// True when the room is at its limit and `who` is not in it yet; a known member still passes. It
// looks up with find, so a refused signal does not create an entry for an unknown room.
bool room_full_for(const std::map<records::Id16, RoomCallInfo>& rooms, const records::Id16& room,
                   const ParticipantId& who) {
  auto it = rooms.find(room);
  if (it == rooms.end()) return false;
  return !it->second.members.contains(who) && it->second.members.size() >= kMaxCallMembersPerRoom;
}

// Scans the whole table, because it is keyed by slot and not by device; entries held by other
// devices stay.
void erase_slots_of(std::map<uint64_t, ParticipantId>& slots, const ParticipantId& who) {
  std::erase_if(slots, [&](const auto& entry) { return entry.second == who; });
}

// What the handlers need from one operation. The first three fields refer into the operation, so a
// Received must not outlive it; `who` is the same author and device joined into a participant id.
struct Received {
  const records::Id16& room;
  const records::Key32& author;
  const records::Id16& device;
  ParticipantId who;
  uint64_t stamp_ms = 0;
  uint64_t now_ms = 0;
};

void on_invite(Engine& engine, CallState& state, const Received& r, const records::call_signal::Invite& invite,
               std::vector<EngineEvent>& events) {
  // An invite naming another room is dropped without an event, before the server is looked at;
  // InviteRefused is kept for a call server that differs from the configured one, or for none
  // being configured.
  if (invite.call_id != r.room) return;
  const std::optional<SfuSettings> sfu = engine.sfu_settings();
  if (!sfu || !same_address(invite.sfu_address, sfu->addr) || invite.certificate != sfu->cert_der) {
    events.push_back(call_event(CallEvent::InviteRefused{r.room, r.author}));
    return;
  }
  // A stamp ahead of the clock would otherwise keep the invite joinable for
  // ever.
  state.rooms[r.room].invited_at = std::min(r.stamp_ms, r.now_ms);
  events.push_back(call_event(CallEvent::Invited{r.room, r.author}));
}

void on_join(Engine& engine, CallState& state, const Received& r, const records::call_signal::Join& join,
             std::vector<EngineEvent>& events) {
  const records::Key32& relay = engine.config().relay_id;
  auto body = records::verify_room_token(join.token, relay);
  if (!body) return;
  const records::RoomToken& token = **body;
  // The signature proves the relay issued the token, not what for. Without these checks a token
  // for slot 4 would admit a Join for slot 3, or one for another room would work here.
  if (token.relay_id != relay || token.room != r.room || token.slot != join.slot) return;
  // Has to come before the rooms[] lookup below, which creates the room entry and would then add a
  // member past the limit.
  if (room_full_for(state.rooms, r.room, r.who)) return;

  RoomCallInfo& info = state.rooms[r.room];
  // A contested slot does not stop the join: the holder keeps the table entry, SlotContested is
  // raised, and the newcomer still becomes a member with that slot noted. at() finds an entry
  // because a failed claim means one exists.
  if (!try_claim_slot(info.slots, join.slot, r.author, r.device)) {
    events.push_back(call_event(CallEvent::SlotContested{r.room, join.slot, identity_of(info.slots.at(join.slot)), r.author}));
  }
  CallMember& member = info.members[r.who];
  std::optional<uint64_t> previous;
  // An empty optional differs from any number, so a first join comes through here with no previous
  // slot. A repeated join for the same slot skips the block and raises no Joined.
  if (member.slot != join.slot) {
    previous = member.slot;
    member.slot = join.slot;
    member.key.reset();
    if (previous) {
      // Erasing by device takes the new claim away with the old one, so the slot is claimed again
      // right after. Moving from 7 to 9, the table goes {7, 9}, then {}, then {9}. If another
      // device holds 9, its entry survives and the second claim fails as the first did.
      erase_slots_of(info.slots, r.who);
      (void)try_claim_slot(info.slots, join.slot, r.author, r.device);
    }
    events.push_back(call_event(CallEvent::Joined{r.room, r.author}));
  }

  if (!state.active || state.active->room != r.room) return;
  ActiveCall& call = *state.active;
  // A repeated join for an unchanged slot ends here, so nothing is queued twice.
  if (!calls::install_participant_key(call.keys, r.author, r.device, join.slot)) return;
  // Runs after the participant has moved to its new slot, so slot_held sees the others alone: the
  // old slot stays subscribed while someone else is still on it.
  if (previous && !slot_held(call.keys, *previous)) call.outbox.emplace_back(call_action::UnsubscribeSlot{*previous});
  call.outbox.emplace_back(call_action::SubscribeSlot{join.slot});
  // Re-announce this device to the newcomer.
  call.outbox.emplace_back(
      call_action::Signal{records::CallSignal{records::call_signal::Join{call.own_slot, call.own_token}}});
  // Just a call on random keys sends its key to the newcomer; in a derived call the key comes from
  // the group secret.
  if (const auto* own = std::get_if<calls::RandomKeys>(&call.keys.source)) {
    records::call_signal::KeyUpdate update;
    update.key_id = own->key_id;
    std::copy(own->base_key.span().begin(), own->base_key.span().end(), update.key.begin());
    call.outbox.emplace_back(call_action::Signal{records::CallSignal{update}});
  }
}

void on_leave(CallState& state, const Received& r, std::vector<EngineEvent>& events) {
  bool removed = false;
  if (auto it = state.rooms.find(r.room); it != state.rooms.end()) {
    removed = forget_call_participant(r.author, r.device, it->second);
  }
  if (state.active && state.active->room == r.room) {
    // The release stands on the left of || so that it runs even when the room record already gave
    // true; the other way round it would be skipped and the participant would keep its key and
    // slot.
    removed = release_call_participant(r.author, r.device, *state.active) || removed;
  }
  if (!removed) return;
  events.push_back(call_event(CallEvent::Left{r.room, r.author}));
  note_if_emptied(state, r.room, events);
}

void on_key_update(CallState& state, const Received& r, const records::call_signal::KeyUpdate& update) {
  if (room_full_for(state.rooms, r.room, r.who)) return;
  // Makes the member if needed, so a key that arrives before any Join from that device is stored,
  // with no slot and no Joined event.
  CallMember* member = member_for(state.rooms[r.room], r.who);
  if (member == nullptr) return;
  member->key.reset();
  member->key.emplace(CallMemberKey{update.key_id, SecretArray<32>(std::span<const uint8_t, 32>(update.key))});
  // The room record holds the key in any case; the active call gets its own copy. In a derived
  // call the participant's key stays as it was.
  if (state.active && state.active->room == r.room) {
    calls::set_participant_key(state.active->keys, r.author, r.device, update.key_id,
                               SecretArray<32>(std::span<const uint8_t, 32>(update.key)));
  }
}

}  // namespace

void note_if_emptied(CallState& state, const records::Id16& room, std::vector<EngineEvent>& events) {
  // This device's own call counts as someone present, so the room is not empty while it lasts. A
  // room without an entry passes on and still raises Emptied.
  if (state.active && state.active->room == room) return;
  auto it = state.rooms.find(room);
  if (it != state.rooms.end()) {
    if (!it->second.members.empty()) return;
    // The invite led to a call nobody is in any more: a join from it would
    // sit alone in the room without the others being told.
    it->second.invited_at.reset();
  }
  events.push_back(call_event(CallEvent::Emptied{room}));
}

bool try_claim_slot(std::map<uint64_t, ParticipantId>& slots, uint64_t slot, const records::Key32& identity,
                    const records::Id16& device) {
  const ParticipantId who = calls::participant_id(identity, device);
  // try_emplace leaves an existing entry untouched, so a failed claim cannot displace the holder.
  auto [it, inserted] = slots.try_emplace(slot, who);
  return inserted || it->second == who;
}

bool forget_call_participant(const records::Key32& identity, const records::Id16& device, RoomCallInfo& info) {
  const ParticipantId who = calls::participant_id(identity, device);
  erase_slots_of(info.slots, who);
  return info.members.erase(who) > 0;
}

bool release_call_participant(const records::Key32& identity, const records::Id16& device, ActiveCall& call) {
  auto it = call.keys.participants.find(calls::participant_id(identity, device));
  if (it == call.keys.participants.end()) return false;
  // The slot is read before the erase, which invalidates the iterator, and slot_held is asked
  // after it, when this device no longer counts.
  const uint64_t slot = it->second.slot;
  call.keys.participants.erase(it);
  if (!slot_held(call.keys, slot)) call.outbox.emplace_back(call_action::UnsubscribeSlot{slot});
  return true;
}

std::vector<ParticipantId> unpermitted_call_members(const std::map<ParticipantId, CallMember>& members,
                                                    const std::function<bool(const records::Key32&)>& permitted) {
  std::vector<ParticipantId> out;
  out.reserve(4);
  for (const auto& [who, member] : members) {
    if (!permitted(identity_of(who))) out.push_back(who);
  }
  return out;
}

std::vector<EngineEvent> receive_call_signal(Engine& engine, UnlockedSession& session, const records::RoomOp& op) {
  std::vector<EngineEvent> events;
  const auto* call = std::get_if<records::room_op::Call>(&op.kind);
  if (call == nullptr) return events;
  if (op.author == session.identity().keys.identity_key()) return events;
  const uint64_t now = engine.now_ms();
  // Unsigned subtraction would wrap for a stamp ahead of the clock, giving a huge age; the
  // comparison makes it 0.
  const uint64_t age = now > op.stamp.wall_ms ? now - op.stamp.wall_ms : 0;
  const Received r{op.room, op.author, op.stamp.device, calls::participant_id(op.author, op.stamp.device),
                   op.stamp.wall_ms, now};

  CallStateGuard state(engine.call_area());
  const records::CallSignal& signal = *call->signal;
  if (const auto* invite = std::get_if<records::call_signal::Invite>(&signal.v)) {
    if (age <= kInviteMaxAgeMs) on_invite(engine, *state, r, *invite, events);
    return events;
  }
  if (age > kSignalMaxAgeMs) return events;
  if (const auto* join = std::get_if<records::call_signal::Join>(&signal.v)) {
    on_join(engine, *state, r, *join, events);
  } else if (std::holds_alternative<records::call_signal::Leave>(signal.v)) {
    on_leave(*state, r, events);
  } else if (const auto* voice = std::get_if<records::call_signal::Voice>(&signal.v)) {
    events.push_back(call_event(CallEvent::Voice{r.room, r.author, voice->muted, voice->deafened, voice->speaking}));
  } else if (const auto* update = std::get_if<records::call_signal::KeyUpdate>(&signal.v)) {
    on_key_update(*state, r, *update);
  }
  return events;
}

std::vector<EngineEvent> prune_call_members(Engine& engine, UnlockedSession& session, const records::Id16& server) {
  std::vector<EngineEvent> events;
  auto loaded = server_state_of(*session.identity().store, server);
  if (!loaded || !*loaded) return events;
  const records::ServerState& server_state = **loaded;
  const records::Key32 own = session.identity().keys.identity_key();
  // A sample operation for the permission check below; it is not sent.
  const records::RoomOpKind kind = records::room_op::Call{records::CallSignal{records::call_signal::Leave{}}};

  // Declared outside the lock's block so that the ended call is destroyed at the reset further
  // down, after the lock is released.
  std::optional<ActiveCall> ended;
  {
    CallStateGuard state(engine.call_area());
    for (const auto& [room, channel] : server_state.channels) {
      (void)channel;
      // The room is named in the capture: C++20 lets a lambda capture a
      // structured binding, and clang 14 refuses it.
      auto permitted = [&, &room = room](const records::Key32& identity) {
        return engine.channel_posting().check_channel_post(server_state, identity, room, kind) ==
               ChannelPostVerdict::kAllowed;
      };
      bool changed = false;
      if (state->active && state->active->room == room && !permitted(own)) {
        ended = std::move(state->active);
        // Moving out of an optional leaves it engaged, so without the reset state->active would
        // still claim a call in this room.
        state->active.reset();
        ended->stop->set(true);
        events.push_back(call_event(CallEvent::Ended{room}));
        changed = true;
      }
      // Identities that already had a Left for this channel. The members loop raises one per
      // device; the participants loop below raises one just for identities not yet in the set.
      std::set<records::Key32> left;
      if (auto it = state->rooms.find(room); it != state->rooms.end()) {
        RoomCallInfo& info = it->second;
        // The ids are collected by value first, so erasing from info.members inside the loop does
        // not disturb the iteration.
        for (const ParticipantId& who : unpermitted_call_members(info.members, permitted)) {
          info.members.erase(who);
          erase_slots_of(info.slots, who);
          const records::Key32 identity = identity_of(who);
          left.insert(identity);
          events.push_back(call_event(CallEvent::Left{room, identity}));
          changed = true;
        }
      }
      if (state->active && state->active->room == room) {
        ActiveCall& call = *state->active;
        // Collected first, because release_call_participant erases from the table being walked.
        std::vector<ParticipantId> gone;
        for (const auto& [who, key] : call.keys.participants) {
          if (!permitted(identity_of(who))) gone.push_back(who);
        }
        for (const ParticipantId& who : gone) {
          const records::Key32 identity = identity_of(who);
          (void)release_call_participant(identity, device_of(who), call);
          if (left.insert(identity).second) events.push_back(call_event(CallEvent::Left{room, identity}));
        }
      }
      // Dropping participants does not set `changed`: the active call is then in this room, and
      // note_if_emptied would return at once.
      if (changed) note_if_emptied(*state, room, events);
    }
  }
  ended.reset();
  return events;
}

void keep_call_keys_with_group(Engine& engine, const MlsContext& context) {
  std::optional<ActiveCall> ended;
  std::vector<EngineEvent> events;
  {
    CallStateGuard state(engine.call_area());
    if (!state->active || !state->active->keys_from_group) return;
    ActiveCall& call = *state->active;
    auto group = mls::Group::load(*context.storage, call.key_group);
    if (!group) return;
    if (!*group || !(*group)->active()) {
      // Copied now, because `call` refers into state->active, which is emptied just below.
      const records::Id16 room = call.room;
      ended = std::move(state->active);
      state->active.reset();
      ended->stop->set(true);
      events.push_back(call_event(CallEvent::Ended{room}));
      note_if_emptied(*state, room, events);
    } else {
      const auto* derived = std::get_if<calls::DerivedKeys>(&call.keys.source);
      // The keys already come from this epoch, so a save that left the epoch alone costs no re-key
      // and queues nothing.
      if (derived != nullptr && derived->secret.epoch == (*group)->epoch()) return;
      std::optional<SecretArray<32>> secret = calls::export_call_secret(**group);
      if (!secret) return;
      const std::vector<records::Key32> listed = group_member_identities(**group);
      const std::set<calls::IdentityKey> members(listed.begin(), listed.end());
      auto removed = calls::rekey_call(call.keys, calls::CallSecret{std::move(*secret), (*group)->epoch()}, members);
      if (!removed) return;
      // Two removed participants may have shared a slot. With both on slot 8 and nobody else
      // there, one UnsubscribeSlot is queued, not two.
      std::set<uint64_t> released;
      for (const calls::RemovedParticipant& gone : *removed) {
        if (!slot_held(call.keys, gone.slot) && released.insert(gone.slot).second) {
          call.outbox.emplace_back(call_action::UnsubscribeSlot{gone.slot});
        }
      }
    }
  }
  // The call is destroyed and the events are emitted with the call-state lock released, so neither
  // runs under it.
  ended.reset();
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
}

}  // namespace orv::engine
