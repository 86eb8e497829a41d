/*
 * Turns the decrypted messages of a server room into changes of the loaded server record and into
 * effects gathered in the pass for the caller. Plaintext is decoded and dispatched by
 * receive_server_message. Without a state it looks for a first log from the recorded source and
 * holds nearly everything else; with one, operations, posts, log pieces, log requests and channel
 * welcomes take separate paths. A log that brings a new state sends the held messages above its
 * last seq through the same dispatch, where they may be held again. Messages must come in stream
 * order, since each is judged in the state the earlier ones left.
 */
#include "core/engine/servers/server_intake.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "core/base/clock.h"
#include "core/engine/groups/group_stream.h"
#include "core/engine/servers/channel_welcome.h"
#include "core/engine/servers/server_store.h"
#include "core/engine/unlocked_session.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"

namespace orv::engine {

namespace {

using records::Key32;
using records::ServerLogEntry;
using records::ServerRecord;
namespace caps = records::server_caps;
namespace msg = records::server_message;

// log_seqs_hold: a log starts with the Create at 0 and every later entry's
// seq rises and stays below the seq of the message that completed it. An
// entry at or above that seq could only be a forgery, and one at the
// largest seq would leave nothing above it for later operations.
bool log_seqs_hold(const std::vector<ServerLogEntry>& log, uint64_t seq) {
  if (log.empty() || log.front().seq != 0) return false;
  // For a log completed at seq 9, entries at 0, 3, 8 hold, while 0, 3, 3 and 0, 3, 9 do not. A log
  // of the Create alone passes without entering the loop.
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].seq <= log[i - 1].seq || log[i].seq >= seq) return false;
  }
  return true;
}

// Both callers pass the state replayed from the offered log itself, so the sender is judged at the
// end of that log. The ban is tested apart from the permission bits and wins over whatever the
// roles grant.
bool may_send_log(const records::ServerState& state, const Key32& who) {
  return !servers::is_banned(state, who) && (servers::server_permissions(state, who) & servers::perm::kInvite) != 0;
}

// store_applied appends the entries that took effect, from index `after`
// on (exclusive when `skip_through` is set).
void store_applied(ServerEffects& fx, const std::vector<ServerLogEntry>& log, const std::vector<size_t>& applied,
                   std::optional<size_t> skip_through) {
  // The numbers in applied are indexes into log, not seqs. With applied 0, 1, 3, 4 and
  // skip_through 1, entries 3 and 4 are appended; entry 2 had no effect in the replay and is left
  // out.
  for (size_t i : applied) {
    if (skip_through && i <= *skip_through) continue;
    if (i < log.size()) fx.log_entries.push_back(log[i]);
  }
}

bool ask_interval_passed(const ServerRecord& r, uint64_t now) {
  if (!r.log_requested_at_ms) return true;
  // The first comparison keeps the unsigned subtraction from wrapping when the clock was set back;
  // the interval then counts as not passed.
  return now >= *r.log_requested_at_ms && now - *r.log_requested_at_ms >= caps::kLogRequestIntervalMs;
}

// Takes the complete log a joining device waited for. A failed check aborts the join and leaves
// the record without a state; the record is only touched after the last check.
void take_first_log(ServerPass& pass, const ServerIntake& in, std::vector<ServerLogEntry> log, uint64_t seq) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  if (!log_seqs_hold(log, seq)) {
    fx.join_aborted = true;
    return;
  }
  auto replayed = servers::replay_server_log(log);
  if (!replayed || replayed->state.id != s.server || !s.record.log_source ||
      !may_send_log(replayed->state, *s.record.log_source)) {
    fx.join_aborted = true;
    return;
  }
  s.record.state = std::move(replayed->state);
  s.record.log_request = records::LogRequestState::kNone;
  s.changed = true;
  store_applied(fx, log, replayed->applied, std::nullopt);
  // The cached kicked set belongs to the log known before, so the next is_kicked must build it
  // again.
  s.kicked.reset();
  fx.state_changed = true;
  // Comes last because the held messages re-enter receive_server_message, which judges them only
  // once the state is in place.
  release_held_server_messages(pass, in, s.record.state->last_seq);
}

// Replaces the held state with that of a log this device asked for. Needs a state. A log that
// fails a check leaves the request open, so another sender's pieces can still answer it.
void take_asked_log(ServerPass& pass, const ServerIntake& in, std::vector<ServerLogEntry> log, uint64_t seq,
                    const Key32& sender) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  records::ServerState& state = *s.record.state;
  if (!log_seqs_hold(log, seq)) return;
  auto full = servers::replay_server_log(log);
  if (!full || full->state.id != s.server) return;
  if (!may_send_log(full->state, sender)) return;
  // The second replay stops at the head this device holds. If it never gets there, the offered log
  // does not continue the history held here and must not replace it.
  auto upto = servers::replay_server_log(log, state.head);
  if (!upto || !upto->reached) return;
  s.record.log_request = records::LogRequestState::kNone;
  s.changed = true;
  // Same head, nothing new: the request is closed, and the state and the held messages stay as
  // they are.
  if (full->state.head == state.head) return;
  // What this device holds up to its head is stored already.
  const std::optional<size_t> through =
      upto->applied.empty() ? std::nullopt : std::optional<size_t>(upto->applied.back());
  store_applied(fx, log, full->applied, through);
  // The local state refers into this optional, so everything that needs the old head has to run
  // before this assignment.
  s.record.state = std::move(full->state);
  s.kicked.reset();
  fx.log_cut_short = true;
  fx.state_changed = true;
  release_held_server_messages(pass, in, s.record.state->last_seq);
}

// Keeps an operation whose head is unknown and decides whether to ask for the log. A record not
// yet joined lets two messages wait and asks at the third, or as soon as one cannot be held; a
// joined one asks at the first.
void hold_unplaceable(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message, uint64_t seq,
                      const Key32& sender, const records::Id16& device) {
  LoadedServer& s = pass.loaded;
  ServerRecord& r = s.record;
  // Read before hold, which may add the message and change the count.
  const size_t held_before = r.held.size();
  const bool dropped = !r.hold(records::QueuedServerMessage{seq, sender, device, message});
  if (!dropped) s.changed = true;
  if (!(dropped || held_before >= 2 || r.joined)) return;
  // A request already sent may also return to kWanted once the interval has passed; until it is
  // kSent again, arriving log pieces are ignored.
  if (r.log_request == records::LogRequestState::kWanted || !ask_interval_passed(r, in.now_ms)) return;
  r.log_request = records::LogRequestState::kWanted;
  s.changed = true;
}

void take_op(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message,
             const records::SignedServerOp& op, uint64_t seq, const Key32& sender, const records::Id16& device) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  // Nobody can pass on an operation signed by another member, even one with a good signature.
  if (op.signer != sender) return;
  const servers::Verdict v = servers::apply_server_op(*s.record.state, op, seq);
  if (v.has_value()) {
    s.changed = true;
    fx.log_entries.push_back(ServerLogEntry{seq, op});
    fx.state_changed = true;
    if (const auto* k = std::get_if<records::server_op::Kick>(&op.body.kind)) {
      fx.owed.push_back(k->member);
      // Only a set already built is updated. Otherwise is_kicked builds it later from the entries,
      // which include the one pushed above.
      if (s.kicked) s.kicked->insert(k->member);
    }
    if (const auto* a = std::get_if<records::server_op::Admit>(&op.body.kind)) {
      if (s.kicked) s.kicked->erase(a->member);
    }
    if (const auto* b = std::get_if<records::server_op::Ban>(&op.body.kind)) fx.owed.push_back(b->member);
    if (const auto* d = std::get_if<records::server_op::DeleteChannel>(&op.body.kind)) {
      fx.channels_deleted.push_back(d->channel);
    }
    return;
  }
  const uint32_t code = v.error().code;
  switch (code) {
    case servers::refusal::kBadSignature:
    case servers::refusal::kWrongServer:
    case servers::refusal::kOutOfOrder:
      // These refusals change nothing in the record, so it is not marked for saving.
      return;
    case servers::refusal::kUnknownHead:
      hold_unplaceable(pass, in, message, seq, sender, device);
      return;
    default:
      // Refused by the rules: the seq is spent, and nothing is stored, so a
      // member cannot grow everyone's log with operations that do nothing.
      s.changed = true;
      return;
  }
}

// is_kicked: whether the log leaves `who` kicked. The stored log does not
// hold what this pass applied yet, so that is walked after it.
bool is_kicked(ServerPass& pass, const ServerIntake& in, const Key32& who) {
  LoadedServer& s = pass.loaded;
  if (!s.kicked) {
    if (in.store == nullptr) return false;
    std::vector<ServerLogEntry> log;
    if (auto stored = load_server_log(*in.store, s.server)) log = std::move(stored).value();
    // The order matters: this pass's entries follow the stored ones, so a later Admit can undo an
    // earlier Kick. Once built, take_op keeps the set in step.
    log.insert(log.end(), pass.effects.log_entries.begin(), pass.effects.log_entries.end());
    s.kicked = servers::kicked_identities(log).value_or(std::set<Key32>{});
  }
  return s.kicked->contains(who);
}

void take_post(ServerPass& pass, const ServerIntake& in, const records::RoomOp& op, uint64_t seq,
               const Key32& sender, const records::Id16& device) {
  const records::ServerState& state = *pass.loaded.record.state;
  const records::ServerChannel* channel = servers::find_channel(state, op.room);
  // A private channel's posts travel in its own group and are not accepted from the server's room.
  if (channel == nullptr || channel->is_private) return;
  if (check_group_op(op, op.room, sender, device) != GroupOpCheck::kAccept) return;
  if (!servers::check_channel_post(state, op.author, op.room, op.kind).has_value()) return;
  // A kicked member may still hold the room's keys until its removal is
  // committed; what it posts meanwhile is not taken.
  if (is_kicked(pass, in, op.author)) return;
  // A post stamped too far ahead waits with its seq and returns before the clock is touched, so it
  // cannot drag the clock forward. The saturating sum keeps the limit from wrapping.
  if (op.stamp.wall_ms > saturating_add_ms(in.now_ms, caps::kPostAheadMs)) {
    pass.effects.later.emplace_back(seq, op);
    return;
  }
  if (in.clock != nullptr) {
    records::HlcState& c = *in.clock;
    // Wall time decides first, then the counter: from 1000/4, a stamp of 1000/5 moves the clock,
    // 1000/4 and 999/9 do not.
    if (op.stamp.wall_ms > c.wall_ms || (op.stamp.wall_ms == c.wall_ms && op.stamp.counter > c.counter)) {
      c.wall_ms = op.stamp.wall_ms;
      c.counter = op.stamp.counter;
    }
  }
  pass.effects.room_ops.push_back(op);
}

}  // namespace

// Gathers a log sent in pieces and returns it when the last one fits. An empty result means either
// more to come or a piece refused. A piece at index 0 starts over, whoever sends it; a later one
// must come from the same sender and begin at the count gathered, so after 100 entries only first
// 100 fits.
std::optional<std::vector<ServerLogEntry>> join_log_piece(LoadedServer& server, const Key32& sender, uint32_t first,
                                                          std::vector<ServerLogEntry> entries, bool last) {
  ServerRecord& r = server.record;
  if (first == 0) {
    r.collected_ops.clear();
    r.collecting_from = sender;
    server.changed = true;
  } else if (!r.collecting_from || *r.collecting_from != sender || first != r.collected_ops.size()) {
    return std::nullopt;
  }
  // Checked before any entry is moved in, so a piece that would pass the limit adds nothing.
  if (r.collected_ops.size() + entries.size() > caps::kGatheredLogEntries) return std::nullopt;
  for (ServerLogEntry& e : entries) r.collected_ops.push_back(std::move(e));
  server.changed = true;
  if (!last) return std::nullopt;
  r.collecting_from.reset();
  std::vector<ServerLogEntry> out = std::move(r.collected_ops);
  r.collected_ops.clear();
  return out;
}

void receive_server_message(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message,
                            uint64_t seq, const Key32& sender, const records::Id16& sender_device) {
  LoadedServer& s = pass.loaded;
  ServerRecord& r = s.record;
  if (!r.state) {
    if (const auto* piece = std::get_if<msg::LogPiece>(&message.v)) {
      if (piece->piece.recipient != in.self || !r.log_source || *r.log_source != sender) return;
      auto log = join_log_piece(s, sender, piece->piece.first_index, piece->piece.entries, piece->piece.last);
      if (log) take_first_log(pass, in, std::move(*log), seq);
      return;
    }
    // Without a state there is no log to answer from, so a request is dropped instead of held.
    if (std::holds_alternative<msg::LogRequest>(message.v)) return;
    if (r.hold(records::QueuedServerMessage{seq, sender, sender_device, message})) s.changed = true;
    return;
  }
  if (const auto* op = std::get_if<msg::Op>(&message.v)) {
    take_op(pass, in, message, op->op, seq, sender, sender_device);
    return;
  }
  if (const auto* post = std::get_if<msg::Room>(&message.v)) {
    take_post(pass, in, post->op, seq, sender, sender_device);
    return;
  }
  if (const auto* piece = std::get_if<msg::LogPiece>(&message.v)) {
    // Pieces count only while a request is out. The sender is not checked here; take_asked_log
    // judges its rights once the log is whole.
    if (piece->piece.recipient != in.self || r.log_request != records::LogRequestState::kSent) return;
    auto log = join_log_piece(s, sender, piece->piece.first_index, piece->piece.entries, piece->piece.last);
    if (log) take_asked_log(pass, in, std::move(*log), seq, sender);
    return;
  }
  if (const auto* request = std::get_if<msg::LogRequest>(&message.v)) {
    // A member can ask only for itself, and this device's own request is not one to answer.
    if (request->requester != sender || request->requester == in.self) return;
    pass.effects.log_askers.push_back(request->requester);
    return;
  }
  if (const auto* welcome = std::get_if<msg::Delivery>(&message.v)) take_channel_welcome(pass, in.self, *welcome, sender);
}

void release_held_server_messages(ServerPass& pass, const ServerIntake& in, uint64_t threshold) {
  ServerRecord& r = pass.loaded.record;
  // The list is moved out first because the dispatch below may hold messages again in r.held.
  std::vector<records::QueuedServerMessage> held = std::move(r.held);
  r.held.clear();
  if (held.empty()) return;
  pass.loaded.changed = true;
  std::stable_sort(held.begin(), held.end(),
                   [](const records::QueuedServerMessage& a, const records::QueuedServerMessage& b) {
                     return a.seq < b.seq;
                   });
  for (const records::QueuedServerMessage& q : held) {
    // The log already covers seqs up to the threshold: with 12, held messages 14, 12, 13 are
    // handled as 13, 14.
    if (q.seq <= threshold) continue;
    receive_server_message(pass, in, q.message, q.seq, q.sender, q.sender_device);
  }
}

void take_server_plaintext(ServerPass& pass, const ServerIntake& in, ByteView plaintext, uint64_t seq,
                           const Key32& sender, const records::Id16& sender_device) {
  auto message = records::ServerMessage::from_versioned(plaintext);
  if (!message) return;
  receive_server_message(pass, in, *message, seq, sender, sender_device);
}

// The plaintext of a message this device posted is looked up by a digest of the posted bytes, not
// decrypted, and then handled like any other, with this device as sender. An unknown digest is
// ignored.
void take_own_server_message(UnlockedSession& session, ServerPass& pass, const ServerIntake& in, ByteView posted,
                             uint64_t seq) {
  const auto key = servers::id_digest_key(pass.loaded.server, posted);
  auto value = session.identity().store->kv_get(kServerOwnNamespace, key);
  if (!value || !value->has_value()) return;
  // Noted before the plaintext is handled, so the key is reported even when the message is then
  // refused.
  pass.effects.own_back.emplace_back(key.begin(), key.end());
  take_server_plaintext(pass, in, (*value)->span(), seq, in.self, session.identity().device_id);
}

}  // namespace orv::engine
