#include "core/engine/conversations/posting/post.h"

#include <optional>
#include <utility>
#include <variant>

#include "core/base/secret.h"
#include "core/engine/hub/events.h"
#include "core/engine/direct/dms/send.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/room_logic/clock.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/op_limits.h"
#include "core/engine/conversations/posting/op_target.h"
#include "core/engine/state/rooms/pending_posts.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/seams/channel_posting.h"
#include "core/engine/state/sync/keys.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/channel_post.h"

namespace orv::engine {

using records::EngineError;

namespace {

// RoomKind is the kind of room an operation goes to, which decides how it
// is sent.
namespace room_kind {
// Group: the room has a group record (a group room, or a channel with a
// group of its own).
struct Group {};
// Channel: a channel of `server` posted through the server's own group.
struct Channel {
  records::Id16 server;
};
// Direct: the direct room of a friend.
struct Direct {
  FriendEntry friend_entry;
};
}  // namespace room_kind
using RoomKind = std::variant<room_kind::Group, room_kind::Channel, room_kind::Direct>;

// find_room_kind is the kind of `room`, the first that applies in the
// order RoomKind lists them; none when it is none of them; the first failed
// lookup's error otherwise.
EngineResult<std::optional<RoomKind>> find_room_kind(Engine& engine, UnlockedSession& session,
                                                     const records::Id16& room) {
  if (ORV_TRY(group_record_exists(engine, session, room))) return std::optional<RoomKind>(room_kind::Group{});
  if (std::optional<records::Id16> server = ORV_TRY(channel_server(*session.identity().store, room))) {
    return std::optional<RoomKind>(room_kind::Channel{*server});
  }
  std::optional<FriendEntry> friend_entry = ORV_TRY(friend_of_dm_room(session, room));
  if (!friend_entry) return std::optional<RoomKind>();
  return std::optional<RoomKind>(room_kind::Direct{std::move(*friend_entry)});
}

bool is_unauthorized(const EngineError& e) { return e == EngineError::relay(records::RelayErrorCode::kUnauthorized); }

void emit_all(Engine& engine, std::vector<EngineEvent>& events) {
  for (EngineEvent& e : events) emit_engine_event(engine, std::move(e));
  events.clear();
}

// keep_first stores what a new post keeps (the clock its stamp advanced,
// and the operation with its unconfirmed row) in a transaction of its own,
// before any relay request: from here the post is this device's, shown at
// once, whatever becomes of its sends. Storage when that cannot be written,
// and then nothing has left.
EngineResult<void> keep_first(Engine& engine, UnlockedSession& session, const records::RoomOp& op,
                              PostKeeping& keeping) {
  storage::WriteBatch batch;
  keeping.add(batch, op, engine.now_ms());
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  keeping.committed();
  return Ok();
}

// sealing_members is who a post sealed under `group` (a room's own group,
// or the server's for a public channel) can be read by: the identities of
// the group as this device holds it now. None when there is no such group
// here: nothing can be sealed under it then (the seal itself refuses), so
// there is nobody to record or check.
EngineResult<std::vector<records::Key32>> sealing_members(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& group) {
  auto h = open_group(engine, session, group);
  if (!h) {
    if (h.error() == EngineError::invalid_input("room")) return std::vector<records::Key32>();
    return Err(h.error());
  }
  return group_member_identities(h->group);
}

// note_audience records who may read a group or channel post about to be
// kept: the members of `group` (the room's own group, or the server's) as
// this device holds it now. Nothing for a call signal, which is not kept.
EngineResult<void> note_audience(Engine& engine, UnlockedSession& session, const records::Id16& group,
                                 PostKeeping& keeping) {
  if (!keeping.keep) return Ok();
  const std::vector<records::Key32> members = ORV_TRY(sealing_members(engine, session, group));
  return keeping.seal_to(members);
}

// stamp_op ticks the identity's clock for a post; the advanced clock is
// left to the caller to store.
EngineResult<records::HlcState> stamp_op(Engine& engine, UnlockedSession& session, records::RoomOp& op) {
  records::HlcState clock = ORV_TRY(load_hlc(session));
  op.stamp = ORV_TRY(rooms::tick_hlc(clock, engine.now_ms()));
  return clock;
}

// server_state is the server's state as this device holds it; none is
// InvalidInput "room".
EngineResult<records::ServerState> server_state(UnlockedSession& session, const records::Id16& server) {
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(*session.identity().store, server));
  if (!state) return Err(EngineError::invalid_input("room"));
  return std::move(*state);
}

// post_group_attempt opens the group, encrypts the stamped operation under
// the group as it stands now, stores the group state together with what
// `keeping` holds in one transaction, and posts it: true when the relay
// took it, false when it refused it as Unauthorized.
EngineResult<bool> post_group_attempt(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                      const records::RoomOp& op, PostKeeping& keeping, std::stop_token stop) {
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  ORV_TRY(keeping.seal_to(group_member_identities(h.group)));
  ORV_TRY(keeping.save_audience(*session.identity().store, op));
  Bytes body;
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&h.record.kind)) {
    records::ServerState state = ORV_TRY(server_state(session, channel->server));
    body = records::ChannelPost{state.head, op}.to_versioned();
  } else {
    body = records::encode_room_op(op);
  }
  // One attempt's plaintext, overwritten when the attempt ends, however it
  // ends.
  const SecretBuffer plaintext = SecretBuffer::take(std::move(body));
  auto keys = group_epoch_keys(h.group);
  if (!keys) return Err(EngineError::crypto());
  storage::Store& store = *session.identity().store;
  const storage::OpId id = storage::make_op_id(op.stamp.wall_ms, op.stamp.counter, op.stamp.device);
  // A try in the epoch an earlier one sealed in sends what that one sealed.
  std::optional<SealedPost> earlier;
  if (keeping.kept) earlier = ORV_TRY(sealed_post(store, id));
  Bytes message;
  // The generation the message took; none for bytes an earlier version
  // sealed, which then leave the tail record as it is.
  std::optional<uint32_t> generation;
  if (earlier && earlier->epoch == h.group.epoch()) {
    // Kept already, and nothing moved: there is nothing to store.
    message = std::move(earlier->message);
    generation = earlier->generation;
  } else {
    storage::WriteBatch batch;
    // The first post of an epoch goes after a note of where this device's
    // messages of the epoch before end.
    ORV_TRY(seal_tail_note(store, batch, h.group, h.context.device.signer, room, engine.now_ms()));
    auto next = h.group.own_next_generation();
    if (!next) return Err(EngineError::crypto());
    generation = *next;
    auto sealed = h.group.encrypt_application(h.context.device.signer, plaintext.span());
    if (!sealed) return Err(EngineError::crypto());
    message = std::move(sealed).value();
    // The ratchet has moved and the stamp is spent: both are stored, with
    // the operation and what was sealed, before the relay sees the message.
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(engine, h.context, batch));
    ORV_TRY(await_own_echo(store, batch, room, message, engine.now_ms()));
    if (!op.is_call_signal()) {
      batch.add_put(kSealedPostsNs, id, SealedPost{h.group.epoch(), message, generation}.to_versioned());
    }
    keeping.add(batch, op, engine.now_ms());
    if (!store.commit_batch(batch)) return Err(EngineError::storage());
    keeping.committed();
  }
  // A tail note the relay has not taken goes first, as sealed.
  if (std::optional<Bytes> note = tail_note_to_send(store, room, h.group.epoch())) {
    auto noted = engine.relay().post_group_message(stop, h.record.relay_group, keys->post.span(), *note);
    if (!noted) {
      EngineError e = engine_error_from_relay(noted.error());
      if (is_unauthorized(e)) return false;
      return Err(e);
    }
    // Taken: no pass sends it again. A row not written costs at most a
    // second copy, which does not open twice.
    (void)note_tail_note_taken(store, room, h.group.epoch());
  }
  auto posted = engine.relay().post_group_message(stop, h.record.relay_group, keys->post.span(), message);
  if (!posted) {
    EngineError e = engine_error_from_relay(posted.error());
    if (is_unauthorized(e)) return false;
    return Err(e);
  }
  // Taken: the next epoch's first post says where these end. A row not
  // written only leaves that note short. A kept post writes it with its
  // row's leaving.
  if (generation) {
    if (keeping.kept) {
      add_own_post_taken(store, keeping.taken_writes, room, h.group.epoch(), *generation);
    } else {
      (void)note_own_post_taken(store, room, h.group.epoch(), *generation);
    }
  }
  return true;
}

// send_group_op makes up to kPostAttempts attempts at the stamped
// operation, each after the poster's permission is checked again; a refusal
// as Unauthorized catches the group up (its events into `events`) and tries
// again with the same stamp. Ok when the relay took it; Unauthorized once
// the attempts ran out; else the first error.
EngineResult<void> send_group_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                 const records::RoomOp& op, PostKeeping& keeping, std::vector<EngineEvent>& events,
                                 std::stop_token stop) {
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    ORV_TRY(room_post_permission(engine, session, room, op));
    if (ORV_TRY(post_group_attempt(engine, session, room, op, keeping, stop))) return Ok();
    keeping.refused_unstored();
    ORV_TRY(catch_up_group(engine, session, room, events, stop));
  }
  return Err(EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

// error_of is the error a send ended with; none when it went out.
std::optional<EngineError> error_of(const EngineResult<void>& sent) {
  if (sent) return std::nullopt;
  return sent.error();
}

// answer_group_post is what a group post answers once its sends are over,
// the catch-ups' events (`events`) emitted as they say: when the post is
// kept, whatever became of it; else when it went out or its attempts ran
// out, and never when it failed otherwise. The key top-up after a post
// that went out runs under `stop`.
EngineResult<records::RoomOp> answer_group_post(Engine& engine, UnlockedSession& session, records::RoomOp op,
                                                PostKeeping& keeping, const EngineResult<void>& sent,
                                                std::vector<EngineEvent>& events, std::stop_token stop) {
  if (!keeping.kept) {
    if (!sent) {
      if (is_unauthorized(sent.error())) emit_all(engine, events);
      return Err(sent.error());
    }
    top_up_device_keys(engine, session, stop);
    emit_all(engine, events);
    return op;
  }
  const std::optional<EngineError> error = error_of(sent);
  const PostSettled settled =
      settle_post(*session.identity().store, op, keeping.row, error, engine.now_ms(), nullptr, &keeping.taken_writes);
  if (settled == PostSettled::kTaken) top_up_device_keys(engine, session, stop);
  emit_all(engine, events);
  return post_answer(engine, std::move(op), settled, error);
}

// post_group_op posts the checked operation into a group room.
EngineResult<records::RoomOp> post_group_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                            records::RoomOp op, FirstSend& first, bool first_try) {
  ORV_TRY(room_post_permission(engine, session, room, op));
  PostKeeping keeping;
  keeping.clock = ORV_TRY(stamp_op(engine, session, op));
  keeping.keep = !op.is_call_signal();
  ORV_TRY(note_audience(engine, session, room, keeping));
  ORV_TRY(keep_first(engine, session, op, keeping));
  if (keeping.kept && !first_try) return post_answer(engine, std::move(op), PostSettled::kOpen, std::nullopt);
  // Sent as a kept post is sent again: the group state goes with the
  // attempt's own transaction.
  std::vector<EngineEvent> events;
  const EngineResult<void> sent = send_group_op(engine, session, room, op, keeping, events, first.stop());
  first.send_ended();
  return answer_group_post(engine, session, std::move(op), keeping, sent, events, first.stop());
}

// checked_channel_state is the server's state as this device holds it, in
// which `room` is a public channel of the server that the poster may post
// `op` into: InvalidInput "room" when it is no such channel (a private
// channel has a group of its own and is posted to as a group), the rules'
// refusal when the poster may not.
EngineResult<records::ServerState> checked_channel_state(Engine& engine, UnlockedSession& session,
                                                         const records::Id16& room, const records::Id16& server,
                                                         const records::RoomOp& op) {
  records::ServerState state = ORV_TRY(server_state(session, server));
  auto channel = state.channels.find(room);
  if (channel == state.channels.end() || channel->second.is_private) return Err(EngineError::invalid_input("room"));
  if (auto refused = channel_post_error(
          engine.channel_posting().check_channel_post(state, session.identity().keys.identity_key(), room, op.kind))) {
    return Err(*refused);
  }
  return state;
}

// send_channel_op makes up to kPostAttempts attempts at the stamped and
// kept operation through the server's own group; a refusal as Unauthorized
// tries again. An attempt catches the server up first, then checks the
// channel and the poster's permission in the state that leaves and whom the
// group seals to; only a new post's first attempt goes out at once, under
// `checked`, the state its caller has just checked it against and kept it
// in, with the audience it was kept for. The group's post stores the clock
// again with the group state: the one stored with the stamp.
EngineResult<void> send_channel_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                   const records::Id16& server, records::RoomOp& op, PostKeeping& keeping,
                                   std::vector<EngineEvent>& events, std::stop_token stop,
                                   std::optional<records::ServerState> checked = std::nullopt) {
  ChannelPosting& servers = engine.channel_posting();
  for (int attempt = 0; attempt < kPostAttempts; ++attempt) {
    std::optional<records::ServerState> state;
    if (checked) {
      state = std::move(checked);
      checked.reset();
    } else {
      ORV_TRY(catch_up_group(engine, session, server, events, stop));
      state = ORV_TRY(checked_channel_state(engine, session, room, server, op));
      const std::vector<records::Key32> members = ORV_TRY(sealing_members(engine, session, server));
      ORV_TRY(keeping.seal_to(members));
      ORV_TRY(keeping.save_audience(*session.identity().store, op));
    }
    const records::HlcState clock = ORV_TRY(load_hlc(session));
    auto posted = servers.post_to_channel(engine, session, server, op, clock, *state, events, stop);
    if (posted) return Ok();
    if (!is_unauthorized(posted.error())) return Err(posted.error());
    keeping.refused_unstored();
  }
  return Err(EngineError::relay(records::RelayErrorCode::kUnauthorized));
}

// post_channel_op posts the checked operation into a channel of `server`
// that has no group of its own. It is checked against the server's state
// as this device holds it, and kept, before any relay request; only a
// refusal there asks the relay first, since this device may be behind the
// server (a role just given), and the post is refused when the caught-up
// state still refuses it, or the catch-up does not reach the relay. The
// state it was checked in is the one its first attempt goes out under: the
// server is read once for a post the relay takes at once.
EngineResult<records::RoomOp> post_channel_op(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              const records::Id16& server, records::RoomOp op, FirstSend& first,
                                              bool first_try) {
  PostKeeping keeping;
  std::vector<EngineEvent> events;
  auto checked = checked_channel_state(engine, session, room, server, op);
  if (!checked) {
    if (!catch_up_group(engine, session, server, events, first.stop())) return Err(checked.error());
    checked = checked_channel_state(engine, session, room, server, op);
    if (!checked) return Err(checked.error());
  }
  keeping.clock = ORV_TRY(stamp_op(engine, session, op));
  keeping.keep = !op.is_call_signal();
  ORV_TRY(note_audience(engine, session, server, keeping));
  ORV_TRY(keep_first(engine, session, op, keeping));
  if (keeping.kept && !first_try) {
    emit_all(engine, events);
    return post_answer(engine, std::move(op), PostSettled::kOpen, std::nullopt);
  }
  const EngineResult<void> sent = send_channel_op(engine, session, room, server, op, keeping, events, first.stop(),
                                                  std::move(checked).value());
  first.send_ended();
  if (!keeping.kept && sent) {
    // A call signal: nothing kept, no keys to top up.
    emit_all(engine, events);
    return op;
  }
  if (!keeping.kept) {
    if (is_unauthorized(sent.error())) emit_all(engine, events);
    return Err(sent.error());
  }
  const std::optional<EngineError> error = error_of(sent);
  const PostSettled settled = settle_post(*session.identity().store, op, keeping.row, error, engine.now_ms());
  emit_all(engine, events);
  return post_answer(engine, std::move(op), settled, error);
}

// send_kept_post sends a kept operation again by its room's kind, as a post
// of that kind sends it, under its own stamp and only to the audience its
// row recorded; the error it ended with, none when the relay took it. A
// room that is none of the kinds any more (a friendship ended, say) is
// InvalidInput "room". A kept operation passed the checks when it was
// posted and is not checked again. A direct room's send marks the row
// before its delivery (`carry`, for settle_post; pending_posts.h).
std::optional<EngineError> send_kept_post(Engine& engine, UnlockedSession& session, KeptPost& post,
                                          std::vector<EngineEvent>& events, std::stop_token stop,
                                          std::optional<CarryMark>& carry) {
  records::RoomOp& op = post.op;
  PostKeeping stored;
  stored.kept = true;
  stored.audience = post.row.audience;
  auto found = find_room_kind(engine, session, op.room);
  if (!found) return found.error();
  if (!*found) return EngineError::invalid_input("room");
  if (std::holds_alternative<room_kind::Group>(**found)) {
    const EngineResult<void> sent = send_group_op(engine, session, op.room, op, stored, events, stop);
    // The caller settles the row on its own: what the send noted goes now.
    if (sent && !stored.taken_writes.puts().empty()) {
      (void)session.identity().store->commit_batch(stored.taken_writes);
    }
    return error_of(sent);
  }
  if (const auto* channel = std::get_if<room_kind::Channel>(&**found)) {
    return error_of(send_channel_op(engine, session, op.room, channel->server, op, stored, events, stop));
  }
  const auto& direct = std::get<room_kind::Direct>(**found);
  carry.emplace(op, post.row);
  return error_of(resend_direct_op(engine, session, direct.friend_entry, op, stop, &*carry));
}

// current_audience is who a post of `room` is sealed to as the room stands
// now: the members of its group, or of its server's; none for a direct
// room, or a room that is none of the kinds (its send refuses it).
EngineResult<std::optional<std::vector<records::Key32>>> current_audience(Engine& engine, UnlockedSession& session,
                                                                          const records::Id16& room) {
  std::optional<RoomKind> found = ORV_TRY(find_room_kind(engine, session, room));
  using Audience = std::optional<std::vector<records::Key32>>;
  if (!found || std::holds_alternative<room_kind::Direct>(*found)) return Audience();
  if (const auto* channel = std::get_if<room_kind::Channel>(&*found)) {
    return Audience(ORV_TRY(sealing_members(engine, session, channel->server)));
  }
  return Audience(ORV_TRY(sealing_members(engine, session, room)));
}

}  // namespace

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
  records::ServerState state = ORV_TRY(server_state(session, server));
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
  std::optional<RoomKind> found = ORV_TRY(find_room_kind(engine, session, room));
  if (!found) return Err(EngineError::invalid_input("room"));
  // Every kind of room takes the same operations: the checks run here, once,
  // before any branch stamps the operation.
  ORV_TRY(rooms::check_op_limits(op));
  ORV_TRY(check_op_target(session, op));
  // A post that is kept answers once its first send ends or its budget
  // runs out, whichever is first; a cut send is an unclear answer, left to
  // the passes. A call signal is not kept, so it has only its caller's stop.
  // While the relay holds posts (an earlier first send ran out of its
  // budget and nothing has been heard since), a post is kept and left to
  // the passes at once: a burst typed into a stalled relay is kept in a
  // moment, not at one budget per post. Only the send itself tells whether
  // the relay holds posts: the work after a send that went out (the
  // own-device copy, the key top-up) stays within the budget, but a cut
  // there marks nothing.
  const bool first_try = op.is_call_signal() || !engine.relay_held_posts();
  const bool budgeted = !op.is_call_signal() && first_try;
  FirstSend first(stop, budgeted ? std::optional(kFirstSendBudget) : std::nullopt);
  EngineResult<records::RoomOp> posted = [&]() -> EngineResult<records::RoomOp> {
    if (std::holds_alternative<room_kind::Group>(*found)) {
      return post_group_op(engine, session, room, std::move(op), first, first_try);
    }
    if (const auto* channel = std::get_if<room_kind::Channel>(&*found)) {
      return post_channel_op(engine, session, room, channel->server, std::move(op), first, first_try);
    }
    return post_direct_op(engine, session, std::get<room_kind::Direct>(*found).friend_entry, std::move(op), first,
                          first_try);
  }();
  // A branch that failed before its send ends it here.
  first.send_ended();
  if (budgeted) engine.note_relay_held(first.held());
  return posted;
}

EngineResult<records::RoomOp> post_op(Engine& engine, const records::Id16& room, records::RoomOpKind kind,
                                      std::stop_token stop) {
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  return post_room_op(engine, *session, room, std::move(kind), stop);
}

void resend_kept_posts(Engine& engine, UnlockedSession& session, std::vector<EngineEvent>& events,
                       std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  auto kept = list_kept_posts(store);
  if (!kept) return;
  const uint64_t mark = relay_counter(engine);
  for (KeptPost& post : *kept) {
    if (stop.stop_requested()) return;
    if (!kept_post_due(post.row, engine.now_ms())) continue;
    std::optional<CarryMark> carry;
    const std::optional<EngineError> error = send_kept_post(engine, session, post, events, stop, carry);
    const PostSettled settled =
        settle_post(store, post.op, post.row, error, engine.now_ms(), carry ? &*carry : nullptr);
    if (settled != PostSettled::kOpen) events.push_back(event::RoomChanged{post.op.room});
    if (relay_counter_moved(engine, mark)) return;
  }
}

EngineResult<void> resend_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                  std::stop_token stop) {
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;
  std::optional<KeptPost> post = ORV_TRY(find_kept_message(store, room, message));
  // A message whose kept row is damaged is sent again from its stored
  // operation, and its row written anew.
  const records::Id16& device = session->identity().device_id;
  if (!post) post = ORV_TRY(damaged_kept_message(store, device, room, message));
  if (!post) return Err(EngineError::invalid_input("message"));
  if (post->row.failed) {
    // The user sends it again to the room as it is now: whoever is in its
    // group now may read it, and its tries start over.
    if (auto audience = current_audience(engine, *session, room); audience && *audience) {
      post->row.audience = std::move(**audience);
    }
    post->row.tries = 0;
    post->row.trying_since_ms = engine.now_ms();
    post->row.next_try_ms = 0;
    ORV_TRY(put_kept_row(store, post->id, post->row));
  }
  std::vector<EngineEvent> events;
  std::optional<CarryMark> carry;
  const std::optional<EngineError> error = send_kept_post(engine, *session, *post, events, stop, carry);
  const PostSettled settled =
      settle_post(store, post->op, post->row, error, engine.now_ms(), carry ? &*carry : nullptr);
  events.push_back(event::RoomChanged{room});
  emit_all(engine, events);
  if (settled == PostSettled::kFailed) return Err(error.value_or(EngineError::internal()));
  return Ok();
}

EngineResult<void> discard_message(Engine& engine, const records::Id16& room, const records::Id16& message,
                                   std::stop_token stop) {
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;
  std::optional<KeptPost> post = ORV_TRY(find_kept_message(store, room, message));
  // A message whose kept row is damaged may have gone out: its row is
  // written anew, as one others may have, and it is deleted for everyone.
  const records::Id16& device = session->identity().device_id;
  if (!post) {
    post = ORV_TRY(damaged_kept_message(store, device, room, message));
    if (post) ORV_TRY(put_kept_row(store, post->id, post->row));
  }
  if (!post || !post->row.failed) return Err(EngineError::invalid_input("message"));
  if (post->row.maybe_delivered) {
    // Others may have it: hiding it here alone would leave the two rooms
    // apart for good. It is deleted for everyone instead, as the room's
    // own delete does, kept and sent like any operation; the room shows it
    // deleted, and the message's row ends once the Delete is settled (a
    // Delete taken back leaves it as it was, pending_posts.h).
    auto deleted = post_room_op(engine, *session, room, records::room_op::Delete{message}, stop);
    if (!deleted) {
      // Refused for good (the room is no friend's any more, say): it may
      // be removed from this device from now on.
      if (refused_for_good(deleted.error()) && !post->row.delete_refused) {
        post->row.delete_refused = true;
        if (put_kept_row(store, post->id, post->row)) emit_engine_event(engine, event::RoomChanged{room});
      }
      return Err(deleted.error());
    }
  } else {
    ORV_TRY(remove_post(store, post->id, room));
  }
  emit_engine_event(engine, event::RoomChanged{room});
  return Ok();
}

EngineResult<void> remove_message_here(Engine& engine, const records::Id16& room, const records::Id16& message) {
  auto guard = engine.lock_session();
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  storage::Store& store = *session->identity().store;
  std::optional<KeptPost> post = ORV_TRY(find_kept_message(store, room, message));
  if (!post || !post->row.failed || (post->row.maybe_delivered && !post->row.delete_refused)) {
    return Err(EngineError::invalid_input("message"));
  }
  ORV_TRY(remove_post(store, post->id, room));
  emit_engine_event(engine, event::RoomChanged{room});
  return Ok();
}

EngineResult<records::Id16> post_message(Engine& engine, const records::Id16& room, Bytes body,
                                         std::optional<records::Id16> reply_to,
                                         std::vector<records::EmojiUse> emoji, std::stop_token stop) {
  records::room_op::Message message;
  message.body = std::move(body);
  message.reply_to = reply_to;
  message.emoji = std::move(emoji);
  records::RoomOp posted = ORV_TRY(post_op(engine, room, std::move(message), stop));
  return rooms::message_id(posted.stamp);
}

}  // namespace orv::engine
