/*
 * Decides which posts in a private channel a member accepts, by judging each against the server
 * state at the log head the post names. ChannelPagePosts sorts freshly read posts into those to
 * store, those stamped too far ahead, those that cannot be decided yet and those to drop.
 * apply_channel_posts later judges the held rows again and settles them in one commit. Both rely
 * on ChannelPostJudge, which answers from the current state where it can and otherwise replays the
 * log. Its log, index and replayed states are cached, so entries appended after its log is read
 * need a new judge.
 */
#include "core/engine/conversations/servers/channel_posts.h"

#include <algorithm>

#include "core/base/clock.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/engine/conversations/servers/server_posting.h"
#include "core/engine/hub/room_records/server_store.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/records/channel_post.h"
#include "core/records/server_caps.h"
#include "core/servers/derive.h"
#include "core/servers/emoji_prune.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"

namespace orv::engine {

using records::EngineError;

ORV_FIELD_CODEC(HeldChannelPost)

Bytes held_channel_post_key(const records::Id16& room, uint64_t seq) {
  // The sequence number follows the room big-endian, so that byte order within a room is numeric
  // order: 255 ends in 00 FF and 256 in 01 00, which sorts after it. apply_channel_posts sorts by
  // this key and also finds a room's rows by the prefix.
  Bytes key(room.begin(), room.end());
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  return key;
}

namespace {

// Looks only at what the state permits the author; kicks are not part of it, so judge tests those
// before coming here.
PostJudgement judge_in(const records::ServerState& state, const records::Id16& room, const records::RoomOp& op) {
  return servers::check_channel_post(state, op.author, room, op.kind).has_value() ? PostJudgement::kAllow
                                                                                  : PostJudgement::kRefuse;
}

// Moves the clock forward only, comparing wall time first and the counter on a tie: (100, 5)
// meeting (100, 7) becomes (100, 7), while (99, 9) changes nothing.
void raise_clock(records::HlcState& clock, const records::Stamp& stamp) {
  if (stamp.wall_ms > clock.wall_ms || (stamp.wall_ms == clock.wall_ms && stamp.counter > clock.counter)) {
    clock.wall_ms = stamp.wall_ms;
    clock.counter = stamp.counter;
  }
}

}  // namespace

const std::vector<records::ServerLogEntry>* ChannelPostJudge::log() {
  if (!log_read_) {
    // Set before the read, so a failed load is not tried again for the life of this judge; older
    // heads then stay undecided.
    log_read_ = true;
    auto loaded = load_server_log(store_, current_.id);
    if (loaded) log_ = std::move(loaded).value();
  }
  return log_ ? &*log_ : nullptr;
}

std::optional<size_t> ChannelPostJudge::index_of(const records::Key32& head) {
  if (!chain_) {
    chain_.emplace();
    const auto* entries = log();
    if (entries != nullptr) {
      // The head each entry would make on the head it names, by hashing
      // alone. An entry that took effect was built on the head of its
      // time, so every real head is here with the entry that made it; a
      // refused entry adds a head the replay then never reaches.
      for (size_t i = 0; i < entries->size(); ++i) {
        const records::SignedServerOp& op = (*entries)[i].op;
        chain_->emplace(servers::next_server_log_head(op.body.prev_head, op), i);
      }
    }
  }
  auto it = chain_->find(head);
  if (it == chain_->end()) return std::nullopt;
  return it->second;
}

// Finds the state from the kept copies, or by replaying up to the entry that made the head. An
// empty result means that the log does not have the head or that the replay does not reach it.
ChannelPostJudge::AtHead ChannelPostJudge::state_at(const records::Key32& head) {
  if (auto it = kept_.find(head); it != kept_.end()) return AtHead{&it->second.state, &it->second.kicked};
  const std::optional<size_t> index = index_of(head);
  if (!index) return {};
  // The log is non-null here, because an index can only come from entries that were read.
  if (!cursor_) cursor_.emplace(*log());
  const records::ServerState* at = cursor_->advance_to(*index, head);
  if (at == nullptr) return {};
  // Up to kKeptStates results are copied and outlive further replay. Past that the pointers lead
  // into the cursor itself, so the caller must be done with them before the next call moves it.
  if (kept_.size() < kKeptStates) {
    Kept& kept = kept_.emplace(head, Kept{*at, cursor_->kicked()}).first->second;
    return AtHead{&kept.state, &kept.kicked};
  }
  return AtHead{at, &cursor_->kicked()};
}

// Replays the wanted heads in log order, so that the one cursor moves forward through them: heads
// at entries 9, 2 and 9 are visited as 2, then 9. The current head is left out because judge
// answers it without state_at.
void ChannelPostJudge::prepare(const std::vector<records::Key32>& heads) {
  std::vector<std::pair<size_t, records::Key32>> order;
  for (const records::Key32& head : heads) {
    if (head == current_.head || kept_.contains(head)) continue;
    if (const std::optional<size_t> index = index_of(head)) order.emplace_back(*index, head);
  }
  std::sort(order.begin(), order.end());
  order.erase(std::unique(order.begin(), order.end()), order.end());
  for (const auto& [index, head] : order) {
    // With the table full, further states could not be kept, and replaying to them here would be
    // wasted.
    if (kept_.size() >= kKeptStates) return;
    (void)state_at(head);
  }
}

const std::set<records::Key32>& ChannelPostJudge::kicked_now() {
  if (!kicked_now_) {
    const auto* entries = log();
    kicked_now_ = entries == nullptr ? std::set<records::Key32>{}
                                     : servers::kicked_identities(*entries, current_.head)
                                           .value_or(std::set<records::Key32>{});
  }
  return *kicked_now_;
}

PostJudgement ChannelPostJudge::judge(const records::Id16& room, const records::Key32& sender,
                                      const records::Id16& device, const records::Key32& head,
                                      const records::RoomOp& op) {
  // Comes first because every later check relies on op.author, which must already agree with the
  // sender and device the message came from.
  if (check_group_op(op, room, sender, device) != GroupOpCheck::kAccept) return PostJudgement::kRefuse;
  if (head == current_.head) {
    return kicked_now().contains(op.author) ? PostJudgement::kRefuse : judge_in(current_, room, op);
  }
  const AtHead at = state_at(head);
  // Undecided rather than refused, since the log may simply not have caught up with the author's.
  // A head that no replay reaches ends here too, and its held row goes when its lifetime runs out.
  if (at.state == nullptr) return PostJudgement::kUndecided;
  // Like a ban, a kick counts from the head the post was made against on.
  if (at.kicked->contains(op.author)) return PostJudgement::kRefuse;
  return judge_in(*at.state, room, op);
}

ChannelPagePosts::ChannelPagePosts(UnlockedSession& session, const records::Id16& server)
    : session_(session), server_(server) {
  // If the state is missing or cannot be read, judge_ stays empty and take holds every readable
  // post instead of losing it.
  auto state = server_state_of(*session.identity().store, server);
  if (state && state->has_value()) {
    state_ = std::move(**state);
    judge_.emplace(*session.identity().store, *state_);
  }
}

const records::ServerState* ChannelPagePosts::state_of(const records::Id16& server) {
  if (server == server_) return state_ ? &*state_ : nullptr;
  auto it = others_.find(server);
  if (it == others_.end()) {
    std::optional<records::ServerState> state;
    auto read = server_state_of(*session_.identity().store, server);
    if (read && read->has_value()) state = std::move(**read);
    // Misses are stored as well, so a server without a readable state is looked up once and not
    // for every post that mentions it.
    it = others_.emplace(server, std::move(state)).first;
  }
  return it->second ? &*it->second : nullptr;
}

void ChannelPagePosts::take(ByteView plaintext, const records::Id16& room, uint64_t seq, const records::Key32& sender,
                            const records::Id16& device, uint64_t now, records::HlcState& clock,
                            std::vector<records::RoomOp>& room_ops,
                            std::vector<std::pair<uint64_t, records::RoomOp>>& later,
                            std::vector<HeldChannelPost>& held) {
  auto post = records::ChannelPost::from_versioned(plaintext);
  if (!post) return;
  // Runs before the verdict so that held and postponed ops are already pruned; apply_channel_posts
  // does not prune again.
  servers::prune_custom_emoji(post->op, [this](const records::Id16& s) { return state_of(s); });
  const PostJudgement verdict =
      judge_ ? judge_->judge(room, sender, device, post->log_head, post->op) : PostJudgement::kUndecided;
  switch (verdict) {
    case PostJudgement::kRefuse:
      return;
    case PostJudgement::kUndecided:
      held.push_back(HeldChannelPost{0, seq, sender, device, post->log_head, std::move(post->op)});
      return;
    case PostJudgement::kAllow:
      break;
  }
  // Say now is 1000, the allowance 50 and the lifetime 500: a stamp of 1040 is stored, 1200 goes
  // to later, and 1600 is dropped because it would not come due within the lifetime. The clock is
  // raised only past this check, so a stamp far ahead cannot drag it along.
  if (post->op.stamp.wall_ms > saturating_add_ms(now, records::server_caps::kPostAheadMs)) {
    if (post->op.stamp.wall_ms > saturating_add_ms(now, kHeldLifetimeMs + records::server_caps::kPostAheadMs)) return;
    later.emplace_back(seq, std::move(post->op));
    return;
  }
  raise_clock(clock, post->op.stamp);
  room_ops.push_back(std::move(post->op));
}

Result<void, EngineError> apply_channel_posts(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                              std::vector<EngineEvent>& events) {
  std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
  if (!record) return Ok();
  return apply_channel_posts(engine, session, *record, events);
}

Result<void, EngineError> apply_channel_posts(Engine& engine, UnlockedSession& session,
                                              const GroupRecord& record,
                                              std::vector<EngineEvent>& events) {
  const records::Id16& room = record.room;
  // Also what makes the std::get of the Channel kind further down valid.
  if (record.kind_index() != GroupKindIndex::kChannel) return Ok();
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list(kChannelPostHeldNamespace);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  struct Entry {
    Bytes key;
    std::optional<HeldChannelPost> held;  // none: a value that does not read
  };
  std::vector<Entry> entries;
  for (const storage::KvEntry& e : *listed) {
    const ByteView key = e.key.span();
    if (key.size() < room.size() || !std::equal(room.begin(), room.end(), key.begin())) continue;
    Entry entry{Bytes(key.begin(), key.end()), std::nullopt};
    if (auto decoded = HeldChannelPost::from_versioned(e.value.span())) entry.held = std::move(decoded).value();
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Ok();
  // Key order is sequence order, so released posts are stored and announced in the order they were
  // sent to the room.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  // A value that does not read would hold the room's posts back for good:
  // it goes, and the others are judged.
  std::vector<const Bytes*> remove;
  for (const Entry& e : entries) {
    if (!e.held) remove.push_back(&e.key);
  }
  const records::Id16 server = std::get<records::group_kind::Channel>(record.kind).server;
  std::optional<records::ServerState> state = ORV_TRY(server_state_of(store, server));
  // These pointers, like those in remove, lead into entries, which must not change until the
  // events are made.
  std::vector<const records::RoomOp*> released;
  storage::WriteBatch batch;
  bool judged_any = false;
  // Without a server state nothing can be judged and even old rows stay; only unreadable ones are
  // removed.
  if (state) {
    records::HlcState clock = ORV_TRY(load_hlc(session));
    const uint64_t now = engine.now_ms();
    ChannelPostJudge judge(store, *state);
    std::vector<records::Key32> heads;
    for (const Entry& e : entries) {
      if (e.held) heads.push_back(e.held->head);
    }
    judge.prepare(heads);
    for (const Entry& e : entries) {
      if (!e.held) continue;
      const HeldChannelPost& h = *e.held;
      // A clock set back must not wrap the subtraction: held at 5000 with now at 4000 gives age 0,
      // not a huge age that would expire the row.
      const uint64_t age = now > h.held_at_ms ? now - h.held_at_ms : 0;
      const bool expired = age > kHeldChannelPostLifetimeMs;
      switch (judge.judge(room, h.sender, h.device, h.head, h.op)) {
        case PostJudgement::kAllow:
          // Expiry is not asked about first, so a post that becomes decidable late is still
          // released. One allowed but stamped too far ahead keeps its row until it comes due or
          // expires.
          if (h.op.stamp.wall_ms <= saturating_add_ms(now, records::server_caps::kPostAheadMs)) {
            raise_clock(clock, h.op.stamp);
            storage::batch_op(batch, h.op);
            released.push_back(&h.op);
            remove.push_back(&e.key);
            judged_any = true;
          } else if (expired) {
            remove.push_back(&e.key);
            judged_any = true;
          }
          break;
        case PostJudgement::kUndecided:
          if (expired) {
            remove.push_back(&e.key);
            judged_any = true;
          }
          break;
        case PostJudgement::kRefuse:
          remove.push_back(&e.key);
          judged_any = true;
          break;
      }
    }
    // The raised clock shares the batch with the posts that raised it, so neither is stored
    // without the other.
    if (judged_any) put_hlc(batch, clock);
  }
  if (!judged_any && remove.empty()) return Ok();
  // The rows go in the transaction that stores what they released: one
  // commit, where a row apiece would cost a commit apiece, and a failed
  // commit leaves every row in place for the next pass.
  for (const Bytes* key : remove) batch.add_delete(kChannelPostHeldNamespace, *key);
  auto committed = store.commit_batch(batch);
  if (!committed) return Err(EngineError::storage());
  for (size_t i = 0; i < released.size(); ++i) {
    // released was filled in step with the batch_op calls, so result i belongs to released[i]; a
    // post whose result is false gets no event.
    if (i >= committed->size() || !(*committed)[i]) continue;
    std::optional<EngineEvent> event = ORV_TRY(find_stamped_message(session, *released[i]));
    if (event) events.push_back(std::move(*event));
  }
  return Ok();
}

}  // namespace orv::engine
