#include "core/engine/conversations/servers/server_posting.h"

#include <algorithm>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/server_effects.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"

namespace orv::engine {

namespace {

using records::EngineError;

// Sealed: one message encrypted in the room's current epoch under this
// device's `generation`, with the batch that stores the advanced group
// state (and the tail note sealed ahead of it, when it is the epoch's
// first).
struct Sealed {
  GroupRecord record;
  Bytes message;
  SecretArray<32> post;
  storage::WriteBatch batch;
  uint64_t epoch = 0;
  uint32_t generation = 0;
};

Result<Sealed, EngineError> seal(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                 ByteView plaintext) {
  GroupHandle h = ORV_TRY(open_group(engine, session, room));
  storage::Store& store = *session.identity().store;
  storage::WriteBatch batch;
  // The first post of an epoch goes after a note of where this device's
  // messages of the epoch before end, stored with the post.
  ORV_TRY(seal_tail_note(store, batch, h.group, h.context.device.signer, room, engine.now_ms()));
  auto next = h.group.own_next_generation();
  if (!next) return Err(EngineError::crypto());
  auto sealed = h.group.encrypt_application(h.context.device.signer, plaintext);
  if (!sealed) return Err(EngineError::crypto());
  auto keys = group_epoch_keys(h.group);
  if (!keys) return Err(EngineError::crypto());
  Sealed out{h.record, std::move(sealed).value(), std::move(keys->post), std::move(batch), h.group.epoch(), *next};
  if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
  ORV_TRY(save_mls_state(engine, h.context, out.batch));
  ORV_TRY(await_own_echo(store, out.batch, room, out.message, engine.now_ms()));
  return out;
}

// send_sealed sends the tail note sealed in the post's epoch that the relay
// has not taken yet, then the post; once the relay took the post, it counts
// among this device's posts taken in its epoch (a row not written only
// leaves the next epoch's note short).
relay::RelayResult<relay::GroupPostReceipt> send_sealed(Engine& engine, storage::Store& store,
                                                        const records::Id16& room, const Sealed& s,
                                                        std::stop_token stop) {
  if (std::optional<Bytes> note = tail_note_to_send(store, room, s.epoch)) {
    auto noted = engine.relay().post_group_message(stop, s.record.relay_group, s.post.span(), *note);
    if (!noted) return noted;
    (void)note_tail_note_taken(store, room, s.epoch);
  }
  auto posted = engine.relay().post_group_message(stop, s.record.relay_group, s.post.span(), s.message);
  if (posted) (void)note_own_post_taken(store, room, s.epoch, s.generation);
  return posted;
}

}  // namespace

Result<uint64_t, EngineError> post_to_channel(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              const records::ServerMessage& message,
                                              const std::optional<records::HlcState>& clock,
                                              std::vector<EngineEvent>& events, std::stop_token stop) {
  const Bytes plaintext = message.to_versioned();
  Sealed s = ORV_TRY(seal(engine, session, room, plaintext));
  if (clock) put_hlc(s.batch, *clock);
  const auto own_key = servers::id_digest_key(room, s.message);
  s.batch.add_put(kServerOwnNamespace, own_key, plaintext);
  storage::Store& store = *session.identity().store;
  if (!store.commit_batch(s.batch)) return Err(EngineError::storage());
  auto posted = send_sealed(engine, store, room, s, stop);
  if (!posted) {
    // Only a refusal says the relay did not keep the message; after any
    // other failure its echo may still come and needs the copy.
    if (posted.error().kind == relay::RelayFailureKind::kRefused) (void)store.kv_delete(kServerOwnNamespace, own_key);
    return Err(engine_error_from_relay(posted.error()));
  }
  ORV_TRY(catch_up_group(engine, session, room, events, stop));
  return posted->first;
}

Result<void, EngineError> post_server_message(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              const records::ServerMessage& message, std::stop_token stop) {
  Sealed s = ORV_TRY(seal(engine, session, room, message.to_versioned()));
  storage::Store& store = *session.identity().store;
  if (!store.commit_batch(s.batch)) return Err(EngineError::storage());
  auto posted = send_sealed(engine, store, room, s, stop);
  if (!posted) return Err(engine_error_from_relay(posted.error()));
  return Ok();
}

Result<void, EngineError> send_server_log(Engine& engine, UnlockedSession& session, const records::Id16& server,
                                          const records::Key32& recipient, std::stop_token stop) {
  std::vector<records::ServerLogEntry> log = ORV_TRY(load_server_log(*session.identity().store, server));
  if (log.empty()) return Ok();
  if (log.size() > records::server_caps::kGatheredLogEntries) return Err(EngineError::internal());
  for (records::ServerLogPiece& piece : records::split_log_into_pieces(recipient, log)) {
    records::ServerMessage m{records::server_message::LogPiece{std::move(piece)}};
    ORV_TRY(post_server_message(engine, session, server, m, stop));
  }
  return Ok();
}

Result<std::optional<EngineEvent>, EngineError> find_stamped_message(UnlockedSession& session,
                                                                     const records::RoomOp& op) {
  if (op.is_call_signal()) return std::optional<EngineEvent>();
  if (std::holds_alternative<records::room_op::Message>(op.kind)) {
    std::optional<RoomMessage> found = ORV_TRY(find_room_message(session, op.room, rooms::message_id(op.stamp)));
    if (found) return std::optional<EngineEvent>(event::Message{op.room, std::move(*found)});
  }
  return std::optional<EngineEvent>(event::RoomChanged{op.room});
}

}  // namespace orv::engine
