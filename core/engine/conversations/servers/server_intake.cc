#include "core/engine/conversations/servers/server_intake.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <variant>

#include "core/base/clock.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/conversations/servers/channel_posts.h"
#include "core/engine/conversations/servers/channel_welcome.h"
#include "core/engine/conversations/servers/membership.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/group_leaves.h"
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

// log_starts_well: a handed log begins with its Create. The seqs its
// entries carry are the relay's numbers and say nothing about them.
bool log_starts_well(const std::vector<ServerLogEntry>& log) {
  return !log.empty() && std::holds_alternative<records::server_op::Create>(log.front().op.body.kind);
}

// within_size drops the entries too large for any member to keep (the
// same entries every member drops from its own stream), so a log handed
// over replays as the stream did.
std::vector<ServerLogEntry> within_size(std::vector<ServerLogEntry> log) {
  std::erase_if(log, [](const ServerLogEntry& e) { return records::versioned_size(e.op) > caps::kMaxServerOpBytes; });
  return log;
}

// store_from appends the log's entries after index `after` (all of them
// when unset), refused ones included, so the stored log is the log.
void store_from(ServerEffects& fx, const std::vector<ServerLogEntry>& log, std::optional<size_t> after) {
  for (size_t i = after ? *after + 1 : 0; i < log.size(); ++i) fx.log_entries.push_back(log[i]);
}

bool ask_interval_passed(const ServerRecord& r, uint64_t now) {
  if (!r.log_requested_at_ms) return true;
  return now >= *r.log_requested_at_ms && now - *r.log_requested_at_ms >= caps::kLogRequestIntervalMs;
}

// release_after_log replays the held messages a log just taken leaves
// above `threshold`, dropping the operations below `carried_at` (the seq of
// the message that completed the log) that it still cannot place.
void release_after_log(ServerPass& pass, const ServerIntake& in, uint64_t threshold, uint64_t carried_at) {
  pass.loaded.placed_below = carried_at;
  release_held_server_messages(pass, in, threshold);
  pass.loaded.placed_below = 0;
}

// A first log may come from any member the log itself lets hand logs
// over, not only from the member who let this device in: that member may
// have gone, and the log is checked the same way whoever sends it.
void take_first_log(ServerPass& pass, const ServerIntake& in, std::vector<ServerLogEntry> received, uint64_t seq,
                    const Key32& sender) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  std::vector<ServerLogEntry> log = within_size(std::move(received));
  if (!log_starts_well(log)) {
    fx.join_aborted = true;
    return;
  }
  auto replayed = servers::replay_server_log(log);
  if (!replayed || replayed->state.id != s.server) {
    fx.join_aborted = true;
    return;
  }
  // A log whose sender may not hand it over is not this server's word. From
  // the member who let this device in, the admission itself was not: the
  // join ends. From anyone else it is dropped and another may still come.
  if (!servers::may_invite(replayed->state, sender)) {
    if (s.record.log_source && *s.record.log_source == sender) fx.join_aborted = true;
    return;
  }
  s.record.state = std::move(replayed->state);
  s.record.log_request = records::LogRequestState::kNone;
  s.changed = true;
  store_from(fx, log, std::nullopt);
  s.kicked = std::move(replayed->kicked);
  fx.state_changed = true;
  release_after_log(pass, in, s.record.state->last_seq, seq);
}

// pass_log is this device's log with what the pass took so far (the
// stored entries as read, then the taken ones as taken: the order of a log
// decides nothing, so nothing is sorted). The stored log is read once per
// pass; entries the pass took since the last call are indexed on the end.
const servers::ServerLogIndex& pass_log(ServerPass& pass, const ServerIntake& in) {
  PassLog& pl = pass.log;
  const std::vector<ServerLogEntry>& taken = pass.effects.log_entries;
  if (!pl.loaded) {
    pl.loaded = true;
    if (in.store != nullptr) {
      if (auto stored = load_server_log(*in.store, pass.loaded.server)) pl.stored = std::move(stored).value();
    }
    pl.index.assign(pl.stored);
    pl.absorbed = 0;
  }
  for (size_t i = pl.absorbed; i < taken.size(); ++i) pl.index.push_back(taken[i]);
  pl.absorbed = taken.size();
  return pl.index;
}

// kicked_now is who the pass's log leaves kicked at the pass's state:
// kept from the last replay, or read from the log once.
const std::set<Key32>& kicked_now(ServerPass& pass, const ServerIntake& in) {
  LoadedServer& s = pass.loaded;
  if (!s.kicked) {
    s.kicked = in.store == nullptr && pass.effects.log_entries.empty()
                   ? std::set<Key32>{}
                   : pass_log(pass, in).kicked_identities(s.record.state->head).value_or(std::set<Key32>{});
  }
  return *s.kicked;
}

// adopt_resolved makes `resolved` the pass's state. Who is removed now and
// was not before is owed its removal, and channels gone now are deleted,
// as if the entries that did it had just come in; a removal that no
// longer takes effect is let go while it is only owed (one committed
// stays). `kicked_before` is who the state before left kicked.
void adopt_resolved(ServerPass& pass, const std::set<Key32>& kicked_before, const servers::ReplayOutcome& resolved) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  const records::ServerState& before = *s.record.state;
  s.changed = true;
  const uint64_t last_seq = std::max(before.last_seq, resolved.state.last_seq);
  records::ServerState now = resolved.state;
  now.last_seq = last_seq;
  if (now == before && resolved.kicked == kicked_before) {
    s.record.state->last_seq = last_seq;
    return;
  }
  std::set<Key32> removed_before = kicked_before;
  removed_before.insert(before.banned.begin(), before.banned.end());
  std::set<Key32> removed_now = resolved.kicked;
  removed_now.insert(resolved.state.banned.begin(), resolved.state.banned.end());
  for (const Key32& who : removed_now) {
    if (!removed_before.contains(who)) fx.owed.push_back(who);
  }
  for (const auto& [room, channel] : before.channels) {
    if (!resolved.state.channels.contains(room)) fx.channels_deleted.push_back(room);
  }
  std::erase_if(fx.owed, [&](const Key32& who) {
    if (removed_now.contains(who)) return false;
    removed_before.insert(who);
    return true;
  });
  for (const Key32& who : removed_before) {
    if (!removed_now.contains(who)) fx.release.push_back(who);
  }
  s.record.state = std::move(now);
  s.kicked = resolved.kicked;
  fx.state_changed = true;
}

// A log handed over is a bag of signed entries: those this device lacks
// (told apart by the head each makes, never by the relay's seq, so one at
// a position this device holds another at is taken all the same) join
// this device's own, and the union is resolved into the state, so a
// member that missed entries converges on what the others hold.
void take_asked_log(ServerPass& pass, const ServerIntake& in, std::vector<ServerLogEntry> received, uint64_t seq,
                    const Key32& sender) {
  LoadedServer& s = pass.loaded;
  std::vector<ServerLogEntry> log = within_size(std::move(received));
  if (!log_starts_well(log)) return;
  auto full = servers::replay_server_log(log);
  if (!full || full->state.id != s.server) return;
  if (!servers::may_invite(full->state, sender)) return;
  const std::set<Key32> kicked_before = kicked_now(pass, in);
  const servers::ServerLogIndex& held = pass_log(pass, in);
  std::vector<ServerLogEntry> own(held.entries().begin(), held.entries().end());
  if (own.empty()) {
    // No stored log to join it with: what this device holds is the chain
    // of the handed log's entries that made this device's head, when the
    // log holds it.
    std::map<Key32, size_t> maker;
    for (size_t i = 0; i < log.size(); ++i) {
      maker.emplace(servers::next_server_log_head(log[i].op.body.prev_head, log[i].op), i);
    }
    for (Key32 at = s.record.state->head; own.size() <= log.size();) {
      auto it = maker.find(at);
      if (it == maker.end()) return;
      own.push_back(log[it->second]);
      if (it->second == 0) break;
      at = log[it->second].op.body.prev_head;
    }
    std::reverse(own.begin(), own.end());
  }
  std::set<Key32> made;
  for (const ServerLogEntry& e : own) made.insert(servers::next_server_log_head(e.op.body.prev_head, e.op));
  std::vector<ServerLogEntry> added;
  for (ServerLogEntry& e : log) {
    if (!made.insert(servers::next_server_log_head(e.op.body.prev_head, e.op)).second) continue;
    added.push_back(std::move(e));
  }
  std::vector<ServerLogEntry> joined = own;
  joined.insert(joined.end(), added.begin(), added.end());
  const servers::ServerLogIndex joined_log(std::move(joined));
  auto resolved = servers::replay_server_log(joined_log);
  if (!resolved || resolved->state.id != s.server) return;
  s.record.log_request = records::LogRequestState::kNone;
  const records::ServerState state_before = *s.record.state;
  pass.effects.log_entries.insert(pass.effects.log_entries.end(), added.begin(), added.end());
  // Asked again of the pass's own log when next needed.
  pass.log.last_placed.reset();
  adopt_resolved(pass, kicked_before, *resolved);
  if (!(*s.record.state == state_before)) pass.effects.log_cut_short = true;
  release_after_log(pass, in, s.record.state->last_seq, seq);
}

// distinct_senders counts the identities the held messages come from.
size_t distinct_senders(const ServerRecord& r) {
  std::vector<Key32> senders;
  for (const records::QueuedServerMessage& q : r.held) {
    if (std::find(senders.begin(), senders.end(), q.sender) == senders.end()) senders.push_back(q.sender);
  }
  return senders.size();
}

// An operation on a head this device lacks is held; a log is asked for
// once such gaps pile up (or at once for a member that joined), but never
// on one member's word alone: anyone can sign operations on made-up heads,
// and each request makes every member who may answer post the whole log.
void hold_unplaceable(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message, uint64_t seq,
                      const Key32& sender, const records::Id16& device) {
  LoadedServer& s = pass.loaded;
  ServerRecord& r = s.record;
  if (seq < s.placed_below) return;
  if (r.expire_held(in.now_ms)) s.changed = true;
  const size_t held_before = r.held.size();
  const bool dropped = !r.hold(records::QueuedServerMessage{seq, sender, device, message}, in.now_ms);
  if (!dropped) s.changed = true;
  if (!(dropped || held_before >= 2 || r.joined)) return;
  if (distinct_senders(r) < 2) return;
  if (r.log_request == records::LogRequestState::kWanted || !ask_interval_passed(r, in.now_ms)) return;
  r.log_request = records::LogRequestState::kWanted;
  s.changed = true;
}

// note_applied gathers what one entry that took effect on the pass's state
// owes: a kick's or ban's removal, a deleted channel's group.
void note_applied(ServerPass& pass, const records::SignedServerOp& op) {
  ServerEffects& fx = pass.effects;
  if (const auto* k = std::get_if<records::server_op::Kick>(&op.body.kind)) fx.owed.push_back(k->member);
  if (pass.loaded.kicked) servers::note_kick_or_admission(*pass.loaded.kicked, op);
  if (const auto* b = std::get_if<records::server_op::Ban>(&op.body.kind)) fx.owed.push_back(b->member);
  if (const auto* d = std::get_if<records::server_op::DeleteChannel>(&op.body.kind)) {
    fx.channels_deleted.push_back(d->channel);
  }
}

// take_op takes one operation into the server's log. An entry is known by
// the head it makes; the same one served again (at any position) changes
// nothing, and the relay's seq is never a reason to drop one. On a head no
// entry of this device's log makes it is held: anyone can sign operations
// on made-up heads, and those cost no replay. Built on the only tip of a
// log that is one chain, it is what a replay would place last, so it is
// judged on the state as it stands; otherwise the log with it is resolved
// again. Either way it is stored, refused or not, as every member keeps it.
void take_op(ServerPass& pass, const ServerIntake& in, const records::ServerMessage& message,
             const records::SignedServerOp& op, uint64_t seq, const Key32& sender, const records::Id16& device) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  if (op.signer != sender) return;
  if (records::versioned_size(op) > caps::kMaxServerOpBytes) return;
  if (op.body.server != s.server) return;
  auto payload = servers::internal::verified_payload(op);
  if (!payload.has_value()) return;
  const Key32 id = servers::next_server_log_head_from_payload(op.body.prev_head, *payload, op);
  const servers::ServerLogIndex& log = pass_log(pass, in);
  if (log.maker(id)) return;
  const bool linear_tip = log.empty() ? op.body.prev_head == s.record.state->head : log.sole_tip() == op.body.prev_head;
  if (!log.empty() && !log.maker(op.body.prev_head)) {
    hold_unplaceable(pass, in, message, seq, sender, device);
    return;
  }
  if (log.empty() && !linear_tip) {
    hold_unplaceable(pass, in, message, seq, sender, device);
    return;
  }
  // One that names as seen a head no entry here makes is taken all the
  // same (the head orders nothing until its entry comes), and a copy is
  // held as a gap, which asks for the log as a held operation does; once a
  // log came, the copy is run again and finds the entry taken.
  const bool names_missing =
      !log.empty() && std::any_of(op.body.also_seen.begin(), op.body.also_seen.end(),
                                  [&](const Key32& head) { return !log.maker(head); });
  // Past a fork the log has no sole tip for good; an operation that can
  // hold nothing back (no power entry) built on the entry the last replay
  // placed last is still placed last by any replay.
  bool last_in_order = false;
  if (!linear_tip && !log.empty() && op.body.prev_head == s.record.state->head && !servers::is_power_op(op)) {
    if (!pass.log.last_placed) {
      // Only a state that is the log's replay may be built on in place: a
      // record stored by a build that resolved forks another way is
      // resolved again first, by the path below.
      auto replayed = servers::replay_server_log(log);
      if (replayed) {
        records::ServerState stored = *s.record.state;
        stored.last_seq = replayed->state.last_seq;
        if (stored == replayed->state) pass.log.last_placed = replayed->last_placed;
      }
    }
    last_in_order = pass.log.last_placed == op.body.prev_head;
  }
  // An entry that an entry of the log named as seen before it came lies
  // before that one in every order: the log is resolved again.
  if ((linear_tip || last_in_order) && op.body.prev_head == s.record.state->head && !log.named(id)) {
    pass.log.last_placed = id;
    records::ServerState& state = *s.record.state;
    state.last_seq = std::max(state.last_seq, seq);
    s.changed = true;
    fx.log_entries.push_back(ServerLogEntry{seq, op});
    if (names_missing) hold_unplaceable(pass, in, message, seq, sender, device);
    if (kicked_now(pass, in).contains(op.signer)) return;
    if (servers::internal::apply_placed(state, op, id).has_value()) {
      fx.state_changed = true;
      note_applied(pass, op);
    }
    return;
  }
  const std::set<Key32> kicked_before = kicked_now(pass, in);
  servers::ServerLogIndex& index = pass.log.index;
  index.push_back(ServerLogEntry{seq, op});
  auto resolved = servers::replay_server_log(index);
  if (!resolved || resolved->state.id != s.server) {
    index.pop_back();
    hold_unplaceable(pass, in, message, seq, sender, device);
    return;
  }
  fx.log_entries.push_back(ServerLogEntry{seq, op});
  pass.log.absorbed = fx.log_entries.size();
  pass.log.last_placed = resolved->last_placed;
  adopt_resolved(pass, kicked_before, *resolved);
  if (names_missing) hold_unplaceable(pass, in, message, seq, sender, device);
}

// take_handed_entries takes the entries of a log piece read in the room,
// whomever it was addressed to and whoever sent it: every member reads the
// same pieces, so what a newcomer was handed as its first log, by any
// member, the members hold too. Each entry is taken as an operation is
// (by the head it makes, its signature checked, judged by the resolver
// where it lands, never by its sender's word), the pieces' seqs read as
// nothing: the entries are stored at the piece's own position. The
// sender's standing is not asked: it would be read in each member's own
// state, which the relay orders, so a relay showing a demotion before a
// piece to some members and after it to others would part them for good.
// What a piece can bring in is only what its entries' own signers signed.
// Entries on heads still missing once the others are in are held, as one
// piece addressed to no one, until a log places them.
void take_handed_entries(ServerPass& pass, const ServerIntake& in, const records::ServerLogPiece& piece,
                         uint64_t seq, const Key32& sender, const records::Id16& device) {
  LoadedServer& s = pass.loaded;
  ServerEffects& fx = pass.effects;
  if (pass_log(pass, in).empty()) return;
  servers::ServerLogIndex& index = pass.log.index;
  std::vector<std::pair<Key32, const records::SignedServerOp*>> lacking;
  for (const ServerLogEntry& e : piece.entries) {
    const records::SignedServerOp& op = e.op;
    if (std::holds_alternative<records::server_op::Create>(op.body.kind) || op.body.server != s.server) continue;
    if (records::versioned_size(op) > caps::kMaxServerOpBytes) continue;
    // Most entries of a log handed over are held already: only the others'
    // signatures are checked.
    const Key32 id = servers::next_server_log_head(op.body.prev_head, op);
    if (index.maker(id) || !servers::internal::verified_payload(op).has_value()) continue;
    lacking.emplace_back(id, &op);
  }
  if (lacking.empty()) return;
  const std::set<Key32> kicked_before = kicked_now(pass, in);
  // Pieces need not list an entry after the one it builds on.
  size_t placed = 0;
  for (bool more = true; more;) {
    more = false;
    for (auto& [id, op] : lacking) {
      if (op == nullptr || !index.maker(op->body.prev_head)) continue;
      if (!index.maker(id)) {
        index.push_back(ServerLogEntry{seq, *op});
        ++placed;
        more = true;
      }
      op = nullptr;
    }
  }
  if (placed > 0) {
    auto resolved = servers::replay_server_log(index);
    if (!resolved || resolved->state.id != s.server) {
      for (size_t i = 0; i < placed; ++i) index.pop_back();
      return;
    }
    const auto taken = index.entries().last(placed);
    fx.log_entries.insert(fx.log_entries.end(), taken.begin(), taken.end());
    pass.log.absorbed = fx.log_entries.size();
    pass.log.last_placed = resolved->last_placed;
    records::ServerState before = *s.record.state;
    adopt_resolved(pass, kicked_before, *resolved);
    // Entries that change the state came to this device only inside a log:
    // its copy was short of them, which the user is told as for a log it
    // asked for.
    before.last_seq = s.record.state->last_seq;
    if (!(before == *s.record.state)) fx.log_cut_short = true;
  }
  records::ServerLogPiece rest{Key32{}, 0, {}, false};
  for (const auto& [id, op] : lacking) {
    if (op != nullptr) rest.entries.push_back(ServerLogEntry{seq, *op});
  }
  if (rest.entries.empty()) return;
  hold_unplaceable(pass, in, records::ServerMessage{msg::LogPiece{std::move(rest)}}, seq, sender, device);
}

// is_kicked: whether the log leaves `who` kicked at the pass's state.
bool is_kicked(ServerPass& pass, const ServerIntake& in, const Key32& who) {
  return kicked_now(pass, in).contains(who);
}

// prune_post is the post without the custom emoji uses the registries this
// device holds do not back: this server's from the pass, any other's
// through the intake.
records::RoomOp prune_post(const ServerPass& pass, const ServerIntake& in, const records::RoomOp& posted) {
  records::RoomOp op = posted;
  const records::ServerState& state = *pass.loaded.record.state;
  servers::prune_custom_emoji(op, [&](const records::Id16& server) -> const records::ServerState* {
    if (server == state.id) return &state;
    return in.other_servers ? in.other_servers(server) : nullptr;
  });
  return op;
}

// keep_post passes an allowed public post on, now or, when its stamp lies
// too far ahead, for later.
void keep_post(ServerPass& pass, const ServerIntake& in, records::RoomOp op, uint64_t seq) {
  if (op.stamp.wall_ms > saturating_add_ms(in.now_ms, caps::kPostAheadMs)) {
    pass.effects.later.emplace_back(seq, std::move(op));
    return;
  }
  if (in.clock != nullptr) {
    records::HlcState& c = *in.clock;
    if (op.stamp.wall_ms > c.wall_ms || (op.stamp.wall_ms == c.wall_ms && op.stamp.counter > c.counter)) {
      c.wall_ms = op.stamp.wall_ms;
      c.counter = op.stamp.counter;
    }
  }
  pass.effects.room_ops.push_back(std::move(op));
}

void take_post(ServerPass& pass, const ServerIntake& in, const records::RoomOp& op, uint64_t seq,
               const Key32& sender, const records::Id16& device) {
  const records::ServerState& state = *pass.loaded.record.state;
  const records::ServerChannel* channel = servers::find_channel(state, op.room);
  if (channel == nullptr || channel->is_private) return;
  if (check_group_op(op, op.room, sender, device) != GroupOpCheck::kAccept) return;
  if (!servers::check_channel_post(state, op.author, op.room, op.kind).has_value()) return;
  // A kicked member may still hold the room's keys until its removal is
  // committed; what it posts meanwhile is not taken.
  if (is_kicked(pass, in, op.author)) return;
  keep_post(pass, in, prune_post(pass, in, op), seq);
}

}  // namespace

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
      if (piece->piece.recipient == in.self) {
        auto log = join_log_piece(s, sender, piece->piece.first_index, piece->piece.entries, piece->piece.last);
        if (log) take_first_log(pass, in, std::move(*log), seq, sender);
        return;
      }
      // A log handed to another member: the members take its entries, so
      // this device does too once it has a state. It is held as a piece
      // addressed to no one, which is never gathered, while such pieces
      // leave half the held messages' room to everything else.
      if (piece->piece.entries.empty()) return;
      records::QueuedServerMessage kept{seq, sender, sender_device,
                                        records::ServerMessage{msg::LogPiece{records::ServerLogPiece{
                                            Key32{}, 0, piece->piece.entries, false}}}};
      size_t piece_bytes = records::versioned_size(kept);
      for (const records::QueuedServerMessage& q : r.held) {
        if (std::holds_alternative<msg::LogPiece>(q.message.v)) piece_bytes += records::versioned_size(q);
      }
      if (piece_bytes > caps::kHeldBytesWithoutState / 2) return;
      if (r.expire_held(in.now_ms)) s.changed = true;
      if (r.hold(std::move(kept), in.now_ms)) s.changed = true;
      return;
    }
    if (std::holds_alternative<msg::LogRequest>(message.v)) return;
    if (const auto* op = std::get_if<msg::Op>(&message.v)) {
      if (records::versioned_size(op->op) > caps::kMaxServerOpBytes) return;
    }
    if (r.expire_held(in.now_ms)) s.changed = true;
    if (r.hold(records::QueuedServerMessage{seq, sender, sender_device, message}, in.now_ms)) s.changed = true;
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
    take_handed_entries(pass, in, piece->piece, seq, sender, sender_device);
    // A log is taken as a whole while this device's request is out, and
    // from the member who let this device in whenever it comes: a first log
    // taken from another member may have been that member's own version,
    // and the admitting member's joins it.
    const bool from_admitter = r.joined && r.log_source && *r.log_source == sender;
    if (piece->piece.recipient != in.self || (r.log_request != records::LogRequestState::kSent && !from_admitter)) {
      return;
    }
    auto log = join_log_piece(s, sender, piece->piece.first_index, piece->piece.entries, piece->piece.last);
    if (log) take_asked_log(pass, in, std::move(*log), seq, sender);
    return;
  }
  if (const auto* request = std::get_if<msg::LogRequest>(&message.v)) {
    if (request->requester != sender || request->requester == in.self) return;
    pass.effects.log_askers.push_back(request->requester);
    return;
  }
  if (const auto* welcome = std::get_if<msg::Delivery>(&message.v)) take_channel_welcome(pass, in.self, *welcome, sender);
}

void release_held_server_messages(ServerPass& pass, const ServerIntake& in, uint64_t threshold) {
  ServerRecord& r = pass.loaded.record;
  std::vector<records::QueuedServerMessage> held = r.take_held();
  if (held.empty()) return;
  pass.loaded.changed = true;
  std::stable_sort(held.begin(), held.end(),
                   [](const records::QueuedServerMessage& a, const records::QueuedServerMessage& b) {
                     return a.seq < b.seq;
                   });
  for (const records::QueuedServerMessage& q : held) {
    // An operation, or a held piece's entries, is run again whatever seq it
    // came at: the log just taken holds it or not by the head it makes, not
    // by the relay's number.
    if (q.seq <= threshold && !std::holds_alternative<msg::Op>(q.message.v) &&
        !std::holds_alternative<msg::LogPiece>(q.message.v)) {
      continue;
    }
    receive_server_message(pass, in, q.message, q.seq, q.sender, q.sender_device);
  }
}

void take_server_plaintext(ServerPass& pass, const ServerIntake& in, ByteView plaintext, uint64_t seq,
                           const Key32& sender, const records::Id16& sender_device) {
  auto message = records::ServerMessage::from_versioned(plaintext);
  if (!message) return;
  receive_server_message(pass, in, *message, seq, sender, sender_device);
}

void take_own_server_message(UnlockedSession& session, ServerPass& pass, const ServerIntake& in, ByteView posted,
                             uint64_t seq) {
  const auto key = servers::id_digest_key(pass.loaded.server, posted);
  auto value = session.identity().store->kv_get(kServerOwnNamespace, key);
  if (!value || !value->has_value()) return;
  pass.effects.own_back.emplace_back(key.begin(), key.end());
  take_server_plaintext(pass, in, (*value)->span(), seq, in.self, session.identity().device_id);
}

namespace {

bool contains(const std::vector<Key32>& list, const Key32& who) {
  return std::find(list.begin(), list.end(), who) != list.end();
}

// not_admitted: the identities an own commit brought in that `state` does
// not let into the room: the banned, and for a channel (given) those who
// may not read it. Each once.
std::vector<Key32> not_admitted(const records::ServerState& state, const std::optional<records::Id16>& channel,
                                const CommitSummary& own) {
  std::vector<Key32> out;
  for (const storage::LeafBinding& b : own.added) {
    const Key32& who = b.identity;
    if (contains(own.members_before, who) || contains(out, who)) continue;
    if (servers::is_banned(state, who) || (channel && !servers::can_read_channel(state, who, *channel))) {
      out.push_back(who);
    }
  }
  return out;
}

// RoomServerPage is one page of a server's room (server_) or of a channel's
// room (channel_posts_), as open_server_page describes it.
class RoomServerPage final : public ServerPage {
 public:
  RoomServerPage(Engine& engine, UnlockedSession& session, const GroupRecord& record)
      : engine_(engine), session_(session), record_(record) {}

  // open_server_room reads the server's own state into the pass; the
  // intake reads other servers' states for the custom emoji a public post
  // borrows, each once per page.
  void open_server_room(records::ServerRecord loaded) {
    server_ = ServerPass{LoadedServer{record_.room, std::move(loaded), true, false, std::nullopt}, {}, {}};
    storage::Store* store = session_.identity().store.get();
    intake_ = ServerIntake{session_.identity().keys.identity_key(), engine_.now_ms(), nullptr, store,
                           [this, store](const records::Id16& server) -> const records::ServerState* {
                             auto it = other_states_.find(server);
                             if (it == other_states_.end()) {
                               std::optional<records::ServerState> state;
                               auto read = server_state_of(*store, server);
                               if (read && read->has_value()) state = std::move(**read);
                               it = other_states_.emplace(server, std::move(state)).first;
                             }
                             return it->second ? &*it->second : nullptr;
                           }};
  }
  void open_channel(const records::Id16& server) { channel_posts_.emplace(session_, server); }

  bool holds_back_commits() const override {
    return server_ && (server_->loaded.changed || !server_->effects.owed.empty() || !server_->effects.release.empty());
  }

  void take_message(ByteView plaintext, uint64_t seq, const storage::LeafBinding& sender,
                    records::HlcState& clock) override {
    if (server_) {
      intake_.clock = &clock;
      take_server_plaintext(*server_, intake_, plaintext, seq, sender.identity, sender.device);
      return;
    }
    if (channel_posts_) {
      channel_posts_->take(plaintext, record_.room, seq, sender.identity, sender.device, engine_.now_ms(), clock,
                           room_ops_, later_, channel_held_);
    }
  }

  void take_own_message(ByteView posted, uint64_t seq, records::HlcState& clock) override {
    if (!server_) return;
    intake_.clock = &clock;
    take_own_server_message(session_, *server_, intake_, posted, seq);
  }

  void commit_merged(const CommitSummary& summary) override {
    check_merged_server_commit(session_, record_, summary, server_ ? &*server_ : nullptr, channel_owed_);
  }

  std::vector<Key32> own_commit_merged(const mls::Group& group,
                                       const std::vector<records::Key32>& members_before) override {
    CommitSummary own;
    own.committer = session_.identity().keys.identity_key();
    own.members_before = members_before;
    own.added = added_since(group, own.members_before);
    commit_merged(own);
    // The commit may come back long after it was made: whoever was banned
    // since, or may no longer read the channel, gets no Welcome and is
    // owed out again, as the server's upkeep takes out anyone banned.
    std::vector<Key32> withheld;
    if (server_) {
      if (server_->loaded.record.state) withheld = not_admitted(*server_->loaded.record.state, std::nullopt, own);
      for (const Key32& who : withheld) {
        if (!contains(server_->effects.owed, who)) server_->effects.owed.push_back(who);
      }
    } else if (const auto* channel = std::get_if<records::group_kind::Channel>(&record_.kind)) {
      auto loaded = get_server_record(*session_.identity().store, channel->server);
      if (loaded && loaded->state) withheld = not_admitted(*loaded->state, record_.room, own);
      for (const Key32& who : withheld) {
        if (!contains(channel_owed_, who)) channel_owed_.push_back(who);
      }
    }
    return withheld;
  }

  Result<void, records::EngineError> write(Engine& engine, UnlockedSession& session, mls::Storage& mls_storage,
                                           storage::WriteBatch& batch, std::vector<records::RoomOp>& room_ops,
                                           std::vector<std::pair<uint64_t, records::RoomOp>>& held,
                                           std::vector<EngineEvent>& raised) const override {
    if (server_) {
      // The pass's own events come before those of the channels it joins.
      raised.insert(raised.end(), server_->effects.events.begin(), server_->effects.events.end());
      ORV_TRY(put_server_effects(engine, session, mls_storage, *server_, batch, raised));
      room_ops.insert(room_ops.end(), server_->effects.room_ops.begin(), server_->effects.room_ops.end());
      held.insert(held.end(), server_->effects.later.begin(), server_->effects.later.end());
    }
    room_ops.insert(room_ops.end(), room_ops_.begin(), room_ops_.end());
    held.insert(held.end(), later_.begin(), later_.end());
    for (const Key32& who : channel_owed_) {
      static constexpr uint8_t kOwedMark[] = {0x01};
      batch.add_put(kServerOwedNamespace, servers::server_member_key(record_.room, who), kOwedMark);
    }
    for (const HeldChannelPost& post : channel_held_) {
      HeldChannelPost stored = post;
      stored.held_at_ms = engine.now_ms();
      batch.add_put(kChannelPostHeldNamespace, held_channel_post_key(record_.room, post.seq), stored.to_versioned());
    }
    return Ok();
  }

  std::vector<EngineEvent> settle(Engine& engine, UnlockedSession& session) const override {
    if (!server_) return {};
    const records::Id16& server = server_->loaded.server;
    std::vector<EngineEvent> events = settle_server_effects(engine, session, server, server_->effects);
    if (server_->effects.state_changed) {
      std::vector<EngineEvent> pruned = engine.call_steps().prune_call_members(engine, session, server);
      events.insert(events.end(), std::make_move_iterator(pruned.begin()), std::make_move_iterator(pruned.end()));
    }
    return events;
  }

 private:
  Engine& engine_;
  UnlockedSession& session_;
  const GroupRecord record_;
  // A server room's page.
  std::optional<ServerPass> server_;
  ServerIntake intake_;
  std::map<records::Id16, std::optional<records::ServerState>> other_states_;
  // A channel room's page: the posts it allowed (now and for later), those
  // it cannot judge yet, and who its merged commits added without standing.
  std::optional<ChannelPagePosts> channel_posts_;
  std::vector<records::RoomOp> room_ops_;
  std::vector<std::pair<uint64_t, records::RoomOp>> later_;
  std::vector<HeldChannelPost> channel_held_;
  std::vector<Key32> channel_owed_;
};

}  // namespace

std::unique_ptr<ServerPage> open_server_page(Engine& engine, UnlockedSession& session, const GroupRecord& record) {
  if (record.kind_index() == GroupKindIndex::kServer) {
    auto loaded = get_server_record(*session.identity().store, record.room);
    if (!loaded) return nullptr;
    auto page = std::make_unique<RoomServerPage>(engine, session, record);
    page->open_server_room(std::move(loaded).value());
    return page;
  }
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) {
    auto page = std::make_unique<RoomServerPage>(engine, session, record);
    page->open_channel(channel->server);
    return page;
  }
  return nullptr;
}

}  // namespace orv::engine
