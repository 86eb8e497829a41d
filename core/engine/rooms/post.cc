/*
 * Takes one operation for a room, finds out what kind of room it is and sends the operation the
 * way that kind needs: as an encrypted group message, as a post to a server's channel, or as a
 * direct message to a friend. The public calls take the session lock and pass down to the router,
 * which fills in room and author. The group and channel paths run a bounded loop in which each
 * attempt stamps the operation afresh and an Unauthorized refusal leads to a catch-up before the
 * next one. Events gathered by catch-ups are held back and raised when a post succeeds or the
 * attempts run out.
 */
#include "core/engine/rooms/post.h"

#include <utility>
#include <variant>

#include "core/base/secret.h"
#include "core/engine/events.h"
#include "core/engine/dms/send.h"
#include "core/engine/groups/commits.h"
#include "core/engine/groups/group_changes.h"
#include "core/engine/groups/group_handle.h"
#include "core/engine/rooms/clock.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/rooms/op_limits.h"
#include "core/engine/rooms/op_target.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/servers/channel_posting.h"
#include "core/engine/sync/keys.h"
#include "core/engine/unlocked_session.h"
#include "core/records/channel_post.h"

namespace orv::engine {

using records::EngineError;

namespace {

// Plaintext holds one attempt's plaintext and overwrites it when the
// attempt ends, however it ends.
class Plaintext {
 public:
  explicit Plaintext(Bytes bytes) : bytes_(std::move(bytes)) {}
  ~Plaintext() { secure_wipe(bytes_.data(), bytes_.size()); }
  // Declaring the copies deleted also stops the compiler from generating moves, so the bytes keep
  // one owner and are wiped once, in place.
  Plaintext(const Plaintext&) = delete;
  Plaintext& operator=(const Plaintext&) = delete;
  ByteView span() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The whole error is compared, so only the relay's own Unauthorized matches; any other relay code
// ends the post instead of starting another attempt.
bool is_unauthorized(const EngineError& e) { return e == EngineError::relay(records::RelayErrorCode::kUnauthorized); }

// Leaves the vector empty, so the caller's list can be filled again without raising an event
// twice.
void emit_all(Engine& engine, std::vector<EngineEvent>& events) {
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  events.clear();
}

// stamp_op ticks the identity's clock for one attempt; the advanced clock
// is left to the caller to store.
EngineResult<records::HlcState> stamp_op(Engine& engine, UnlockedSession& session, records::RoomOp& op) {
  records::HlcState clock = ORV_TRY(load_hlc(session));
  // The tick changes `clock` as well as giving the stamp. The caller has to store that returned
  // clock, or a later load would start from the old one and could give the same stamp again.
  op.stamp = ORV_TRY(rooms::tick_hlc(clock, engine.now_ms()));
  return clock;
}

// server_state is the server's state as this device holds it; none is
// InvalidInput "room".
EngineResult<records::ServerState> server_state(Engine& engine, UnlockedSession& session, const records::Id16& server) {
  std::optional<records::ServerState> state = ORV_TRY(engine.channel_posting().server_state_of(engine, session, server));
  if (!state) return Err(EngineError::invalid_input("room"));
  return std::move(*state);
}

// GroupAttempt is what one attempt of the group branch ends with.
struct GroupAttempt {
  std::optional<records::RoomOp> posted;
  // refused: the relay refused the post as Unauthorized.
  bool refused = false;
};

// post_group_attempt opens the group, stamps the operation anew, encrypts
// it, stores the group state and clock in one transaction and posts it.
EngineResult<GroupAttempt> post_group_attempt(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              records::RoomOp op, std::stop_token stop) {
  // `op` is this function's own copy, so stamping it leaves the caller's operation untouched for
  // the next attempt.
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  records::HlcState clock = ORV_TRY(stamp_op(engine, session, op));
  Bytes body;
  // A channel's group carries the operation together with the head of the server state it was
  // posted under; any other group carries the bare operation. Both are encoded after stamping,
  // since the stamp is part of what gets encrypted.
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&h.record.kind)) {
    records::ServerState state = ORV_TRY(server_state(engine, session, channel->server));
    body = records::ChannelPost{state.head, op}.to_versioned();
  } else {
    body = records::encode_room_op(op);
  }
  const Plaintext plaintext(std::move(body));
  auto message = h.group.encrypt_application(h.context.device.signer, plaintext.span());
  if (!message) return Err(EngineError::crypto());
  // The post is authorised with a key of the group's current epoch. That is why a device that is
  // behind can be refused, and why catching up can cure it.
  auto keys = group_epoch_keys(h.group);
  if (!keys) return Err(EngineError::crypto());
  // The ratchet has moved and the stamp is spent: both are stored before
  // the relay sees the message.
  if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
  storage::WriteBatch batch;
  ORV_TRY(save_mls_state(engine, h.context, batch));
  put_hlc(batch, clock);
  // Group state and clock land together or not at all. If the commit fails nothing has been sent
  // yet, so no message is out whose ratchet step or stamp this device has forgotten.
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  auto posted = engine.relay().post_group_message(stop, h.record.relay_group, keys->post.span(), *message);
  if (!posted) {
    EngineError e = engine_error_from_relay(posted.error());
    // Unauthorized comes back as a value, not an error, because ORV_TRY in the caller would
    // otherwise leave the loop before it could catch up.
    if (is_unauthorized(e)) return GroupAttempt{std::nullopt, true};
    return Err(e);
  }
  return GroupAttempt{std::move(op), false};
}

EngineResult<records::RoomOp> post_group_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                            records::RoomOp op, std::stop_token stop) {
  // Limits and target are checked once, before the loop, because the attempts change only the
  // stamp of their own copies.
  ORV_TRY(rooms::check_op_limits(op));
  ORV_TRY(check_op_target(session, op));
  std::vector<EngineEvent> events;
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    // Asked again on each attempt, since the catch-up after a refusal may have brought in server
    // rules that no longer allow this post.
    ORV_TRY(room_post_permission(engine, session, room, op));
    GroupAttempt done = ORV_TRY(post_group_attempt(engine, session, room, op, stop));
    if (done.posted) {
      // A call signal is sent but never stored. The stored operation is the one the attempt
      // returned, with the stamp the relay accepted.
      if (!done.posted->is_call_signal() && !session.identity().store->append_op(*done.posted)) {
        return Err(EngineError::storage());
      }
      top_up_device_keys(engine, session, stop);
      emit_all(engine, events);
      return std::move(*done.posted);
    }
    ORV_TRY(catch_up_group(engine, session, room, events, stop));
  }
  emit_all(engine, events);
  return Err(EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

// Unlike the group path, this one catches up before every attempt, the first included, because the
// channel lookup and the permission check both read the server state. If every attempt is refused
// as Unauthorized, that same error is the answer.
EngineResult<records::RoomOp> post_channel_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              const records::Id16& server, records::RoomOp op, std::stop_token stop) {
  ORV_TRY(rooms::check_op_limits(op));
  ORV_TRY(check_op_target(session, op));
  ChannelPosting& servers = engine.channel_posting();
  std::vector<EngineEvent> events;
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    ORV_TRY(catch_up_group(engine, session, server, events, stop));
    records::ServerState state = ORV_TRY(server_state(engine, session, server));
    // A private channel has a group of its own and is posted to as a group.
    auto channel = state.channels.find(room);
    if (channel == state.channels.end() || channel->second.is_private) return Err(EngineError::invalid_input("room"));
    if (auto refused = channel_post_error(
            servers.check_channel_post(state, session.identity().keys.identity_key(), room, op.kind))) {
      return Err(*refused);
    }
    // Stamps `op` itself, so each attempt overwrites the previous stamp and the operation returned
    // below carries the one that went through.
    records::HlcState clock = ORV_TRY(stamp_op(engine, session, op));
    auto posted = servers.post_to_channel(engine, session, server, op, clock, state, events, stop);
    if (posted) {
      emit_all(engine, events);
      return op;
    }
    if (!is_unauthorized(posted.error())) return Err(posted.error());
  }
  emit_all(engine, events);
  return Err(EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

}  // namespace

// Judges only rooms that have a group record here; a room without one passes, as its own path does
// the checking. A conversation needs no permission, a server's own group takes no posts, and a
// channel's group is held to its server's rules.
EngineResult<void> room_post_permission(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                        const records::RoomOp& op) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record) return Ok();
  switch (record->kind_index()) {
    case GroupKindIndex::kConversation:
      return Ok();
    case GroupKindIndex::kServer:
      return Err(EngineError::invalid_input("room"));
    case GroupKindIndex::kChannel:
      break;
  }
  const records::Id16 server = std::get<records::group_kind::Channel>(record->kind).server;
  records::ServerState state = ORV_TRY(server_state(engine, session, server));
  if (auto refused = channel_post_error(engine.channel_posting().check_channel_post(
          state, session.identity().keys.identity_key(), room, op.kind))) {
    return Err(*refused);
  }
  return Ok();
}

EngineResult<records::RoomOp> post_room_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                           records::RoomOpKind kind, std::stop_token stop) {
  records::RoomOp op;
  op.room = room;
  op.author = session.identity().keys.identity_key();
  op.kind = std::move(kind);
  // The group record is looked up first so that a private channel, which has a group of its own,
  // is posted to as a group and never reaches the channel path, which would refuse it.
  if (ORV_TRY(group_record_exists(engine, session, room))) return post_group_op(engine, session, room, std::move(op), stop);
  if (std::optional<records::Id16> server = ORV_TRY(engine.channel_posting().channel_server(engine, session, room))) {
    return post_channel_op(engine, session, room, *server, std::move(op), stop);
  }
  std::optional<FriendEntry> friend_entry = ORV_TRY(friend_of_dm_room(session, room));
  if (!friend_entry) return Err(EngineError::invalid_input("room"));
  // Only the kind is handed on, so the room and author set above do not travel with it.
  return post_direct_op(engine, session, *friend_entry, room, std::move(op.kind), stop);
}

EngineResult<records::RoomOp> post_op(Engine& engine, const records::Id16& room, records::RoomOpKind kind,
                                      std::stop_token stop) {
  // The guard lives until the function returns, so the lock is held through the relay requests
  // too, and no other holder can move the clock or group state in between.
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  return post_room_op(engine, *session, room, std::move(kind), stop);
}

EngineResult<records::Id16> post_message(Engine& engine, const records::Id16& room, Bytes body,
                                         std::optional<records::Id16> reply_to,
                                         std::vector<records::EmojiUse> emoji, std::stop_token stop) {
  records::room_op::Message message;
  message.body = std::move(body);
  message.reply_to = reply_to;
  message.emoji = std::move(emoji);
  records::RoomOp posted = ORV_TRY(post_op(engine, room, std::move(message), stop));
  // The id is derived from the stamp, which is known only once the post is done, so it has to come
  // from the returned operation.
  return rooms::message_id(posted.stamp);
}

}  // namespace orv::engine
