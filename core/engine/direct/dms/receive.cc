#include "core/engine/direct/dms/receive.h"

#include <utility>
#include <variant>

#include "core/engine/state/sealing/olm_sessions.h"
#include "core/engine/state/friends/friend_store.h"
#include "core/engine/state/friends/own_friends.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/op_limits.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/state/trust/trust_ops.h"
#include "core/engine/hub/unlocked_session.h"

namespace orv::engine {
namespace {

// store_received_dm_op lands the operation, the merged clock and the
// session list in one batch, then keeps the account Olm left when it made
// an inbound session, and gives the events. Storage or Crypto on failure,
// with nothing kept.
EngineResult<std::vector<EngineEvent>> store_received_dm_op(Engine& engine, UnlockedSession& session,
                                                            const records::RoomOp& op,
                                                            const records::HlcState& clock,
                                                            const OlmSessions& sessions, bool created_session,
                                                            olm::Account account, RoomFoldCache& folds) {
  auto json = pickle_olm_sessions(sessions);
  if (!json) return Err(EngineError::crypto());
  storage::WriteBatch batch;
  // Call signals are handed to the calls area and never stored.
  const bool call_signal = op.is_call_signal();
  if (!call_signal) storage::batch_op(batch, op);
  put_hlc(batch, clock);
  const auto key = olm_sessions_key(op.author, op.stamp.device);
  batch.add_put(kOlmSessionsNamespace, key, json->span());
  auto committed = session.identity().store->commit_batch(batch);
  if (!committed || committed->size() != (call_signal ? 0U : 1U)) return Err(EngineError::storage());
  const bool fresh = call_signal || committed->front();

  if (created_session) {
    // The consumed one-time key must stay consumed; a failed save only
    // means the file catches up on the next save of the device state.
    (void)save_device_account(engine, session, account);
    session.identity().device_state = std::move(account);
  }

  if (call_signal) return engine.call_steps().receive_call_signal(engine, session, op);
  std::vector<EngineEvent> events;
  if (!fresh) return events;
  // A room the pass has folded already takes the operation into its kept
  // fold; a room not kept yet is read with the operation in it.
  folds.stored(op);
  if (std::holds_alternative<records::room_op::Message>(op.kind)) {
    auto found = folds.find(*session.identity().store, op.room, rooms::message_id(op.stamp));
    if (!found) return Err(EngineError::storage());
    if (*found) {
      events.emplace_back(event::Message{op.room, std::move(**found)});
      return events;
    }
  }
  events.emplace_back(event::RoomChanged{op.room});
  return events;
}

class DmReceiver final : public DirectReceiver {
 public:
  ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                            RoomFoldCache& folds, std::stop_token) override {
    return ::orv::engine::receive_dm_op(engine, session, body, folds);
  }
  std::vector<EngineEvent> inbox_room_transport(Engine& engine, UnlockedSession& session) override {
    return engine.room_transports().inbox_room_transport(engine, session);
  }
};

}  // namespace

uint8_t check_received_op(const records::RoomOp& op, const Key32& sender, const Id16& sender_device,
                          const Key32& own_identity) {
  if (op.author != sender) return kReceivedOpAuthor;
  if (op.stamp.device != sender_device) return kReceivedOpDevice;
  if (op.room != rooms::dm_room_id(own_identity, sender)) return kReceivedOpRoom;
  if (!rooms::check_op_limits(op)) return kReceivedOpLimits;
  return kReceivedOpOk;
}

namespace {

// check_own_copy: an operation another device of this identity sent is
// this identity's, stamped by that device, and within the limits. Its room
// is checked against the friend list by the caller.
uint8_t check_own_copy(const records::RoomOp& op, const Id16& sender_device, const Key32& own) {
  if (op.author != own) return kReceivedOpAuthor;
  if (op.stamp.device != sender_device) return kReceivedOpDevice;
  if (!rooms::check_op_limits(op)) return kReceivedOpLimits;
  return kReceivedOpOk;
}

// take_new_op stores an opened operation that passed its checks, with the
// advanced sessions and account: a replay changes nothing, and one stamped
// too far ahead waits.
ItemOutcome take_new_op(Engine& engine, UnlockedSession& session, const records::RoomOp& op,
                        const OlmSessions& sessions, bool created_session, olm::Account working,
                        RoomFoldCache& folds) {
  auto stored = session.identity().store->has_op(op.stamp.wall_ms, op.stamp.counter, op.stamp.device);
  if (!stored) return ItemOutcome::retry();
  if (*stored) return ItemOutcome::handled();

  auto clock = load_hlc(session);
  if (!clock) return ItemOutcome::retry();
  if (rooms::too_far_ahead(op.stamp, engine.now_ms())) return ItemOutcome::retry_within_day();
  rooms::merge_hlc(*clock, op.stamp);

  auto events = store_received_dm_op(engine, session, op, *clock, sessions, created_session, std::move(working), folds);
  if (!events) return ItemOutcome::retry();
  return ItemOutcome::handled(std::move(events).value());
}

// keep_advanced_sessions writes the sender device's sessions as an own
// note left them (json, pickled before the note was applied), and the
// account when a session was made for it. False when the sessions could
// not be written.
bool keep_advanced_sessions(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                            const SecretBuffer& json, bool created_session, olm::Account& account) {
  identity::IdentityContext& id = session.identity();
  if (!id.store->kv_put(kOlmSessionsNamespace, olm_sessions_key(id.keys.identity_key(), body.sender_device),
                        json.span())) {
    return false;
  }
  if (created_session) {
    (void)save_device_account(engine, session, account);
    id.device_state = std::move(account);
  }
  return true;
}

// receive_own_friends_note applies a friend note another device of this
// identity sent (an ask for the whole list forgets that the sender had it),
// then keeps the advanced sessions (and the account when a
// session was made). The tokens are marked out of date when a receive token
// changed, so that the pass publishes them.
ItemOutcome receive_own_friends_note(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                                     const OwnFriendsNote& note, const OlmSessions& sessions, bool created_session,
                                     olm::Account account) {
  identity::IdentityContext& id = session.identity();
  auto json = pickle_olm_sessions(sessions);
  if (!json) return ItemOutcome::retry();
  auto applied = apply_own_friends_note(session, note, body.sent_ms);
  if (!applied) return ItemOutcome::retry();
  // An ask for the whole list: the sender gets it again at this pass's
  // whole-list step.
  if (asks_for_whole_list(note) && !forget_whole_list_sent(*id.store, body.sender_device)) {
    return ItemOutcome::retry();
  }
  if (!keep_advanced_sessions(engine, session, body, *json, created_session, account)) return ItemOutcome::retry();
  if (applied->tokens_changed) (void)mark_mailbox_tokens_out_of_date(*id.store);
  return ItemOutcome::handled(std::move(applied->events));
}

// receive_own_joined_note keeps which groups another device of this
// identity told it has joined (own_joins.h), then keeps the advanced
// sessions (and the account when a session was made).
ItemOutcome receive_own_joined_note(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                                    const OwnJoinedNote& note, const OlmSessions& sessions, bool created_session,
                                    olm::Account account) {
  identity::IdentityContext& id = session.identity();
  auto json = pickle_olm_sessions(sessions);
  if (!json) return ItemOutcome::retry();
  if (!apply_own_joined_note(*id.store, body.sender_device, note)) return ItemOutcome::retry();
  if (!keep_advanced_sessions(engine, session, body, *json, created_session, account)) return ItemOutcome::retry();
  return ItemOutcome::handled();
}

// receive_own_trust_note keeps a Trusted Friend step another device of this
// identity took (trust/trust_ops.h), then keeps the advanced sessions (and
// the account when a session was made).
ItemOutcome receive_own_trust_note(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                                   const trust::OwnTrustNote& note, const OlmSessions& sessions, bool created_session,
                                   olm::Account account) {
  identity::IdentityContext& id = session.identity();
  auto json = pickle_olm_sessions(sessions);
  if (!json) return ItemOutcome::retry();
  if (!trust::keep_own_trust_note(*id.store, note, body.sent_ms, body.sender_device)) return ItemOutcome::retry();
  if (!keep_advanced_sessions(engine, session, body, *json, created_session, account)) return ItemOutcome::retry();
  return ItemOutcome::handled(own_trust_note_events(note));
}

// receive_own_copy takes the copy of an operation another device of this
// identity sent to a friend, into that friend's direct room here.
ItemOutcome receive_own_copy(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                             const envelope::DeviceCiphertext& copy, RoomFoldCache& folds) {
  identity::IdentityContext& id = session.identity();
  const Key32& own = id.keys.identity_key();
  auto sessions = load_olm_sessions(*id.store, own, body.sender_device);
  if (!sessions) return ItemOutcome::retry();
  olm::Account working = id.device_state.clone();
  auto opened = olm_decrypt(*sessions, working, copy.message);
  if (!opened) return ItemOutcome::drop();
  auto op = records::decode_room_op(opened->plaintext.span());
  if (!op) {
    if (auto note = decode_own_friends_note(opened->plaintext.span())) {
      return receive_own_friends_note(engine, session, body, *note, *sessions, opened->created_session,
                                      std::move(working));
    }
    if (auto note = decode_own_joined_note(opened->plaintext.span())) {
      return receive_own_joined_note(engine, session, body, *note, *sessions, opened->created_session,
                                     std::move(working));
    }
    if (auto note = trust::decode_own_trust_note(opened->plaintext.span())) {
      return receive_own_trust_note(engine, session, body, *note, *sessions, opened->created_session,
                                    std::move(working));
    }
    return ItemOutcome::drop();
  }
  if (check_own_copy(*op, body.sender_device, own) != kReceivedOpOk) return ItemOutcome::drop();
  if (op->is_call_signal()) return ItemOutcome::drop();

  // The room must be the direct room of a friend this device knows; a
  // friendship made on the sending device may still be on its way here.
  auto entries = list_friend_entries(*id.store);
  if (!entries) return ItemOutcome::retry();
  bool known = false;
  for (const FriendEntry& entry : *entries) {
    if (rooms::dm_room_id(own, entry.identity) != op->room) continue;
    if (entry.state == FriendState::kFriends || entry.state == FriendState::kOutgoing) known = true;
  }
  if (!known) return ItemOutcome::retry_within_day();

  return take_new_op(engine, session, *op, *sessions, opened->created_session, std::move(working), folds);
}

}  // namespace

ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body) {
  RoomFoldCache folds;
  return receive_dm_op(engine, session, body, folds);
}

ItemOutcome receive_dm_op(Engine& engine, UnlockedSession& session, const envelope::EnvelopeBody& body,
                          RoomFoldCache& folds) {
  const auto* direct = std::get_if<envelope::payload::DirectOp>(&body.payload);
  if (direct == nullptr) return ItemOutcome::drop();
  identity::IdentityContext& id = session.identity();

  const envelope::DeviceCiphertext* copy = nullptr;
  for (const envelope::DeviceCiphertext& c : direct->copies) {
    if (c.device == id.device_id) {
      copy = &c;
      break;
    }
  }
  // No copy for this device: the device was not reachable when the message
  // was sealed. The relay keeps the item for the devices that have one.
  if (copy == nullptr) return ItemOutcome::drop();
  if (body.sender == id.keys.identity_key()) return receive_own_copy(engine, session, body, *copy, folds);

  auto friend_entry = load_friend(*id.store, body.sender);
  if (!friend_entry) return ItemOutcome::retry();
  if (!*friend_entry) return ItemOutcome::drop();
  // Someone this identity asked may write before their acceptance arrives:
  // keep the message until it has, rather than lose it.
  if ((*friend_entry)->state == FriendState::kOutgoing) return ItemOutcome::retry_within_day();
  if ((*friend_entry)->state != FriendState::kFriends) return ItemOutcome::drop();

  auto sessions = load_olm_sessions(*id.store, body.sender, body.sender_device);
  if (!sessions) return ItemOutcome::retry();
  // Decrypt on a working copy: the held account changes only once the
  // operation is stored.
  olm::Account working = id.device_state.clone();
  auto opened = olm_decrypt(*sessions, working, copy->message);
  if (!opened) return ItemOutcome::drop();
  // The plaintext is a SecretBuffer: wiped on every path out of here.
  auto op = records::decode_room_op(opened->plaintext.span());
  if (!op) return ItemOutcome::drop();
  if (check_received_op(*op, body.sender, body.sender_device, id.keys.identity_key()) != kReceivedOpOk) {
    return ItemOutcome::drop();
  }

  // A replay changes nothing. Olm refuses message keys it used, but a
  // pre-key message whose session fell off the list would make a new
  // inbound session (the fallback key is still held) in front of the live
  // one, and later sends would go to a session the peer no longer has.
  return take_new_op(engine, session, *op, *sessions, opened->created_session, std::move(working), folds);
}

std::shared_ptr<DirectReceiver> make_direct_receiver() { return std::make_shared<DmReceiver>(); }

}  // namespace orv::engine
