#include "core/engine/groups/group_stream.h"

#include <algorithm>
#include <map>

#include "core/base/clock.h"
#include "core/engine/calls/call_signals.h"
#include "core/engine/engine.h"
#include "core/engine/groups/commits.h"
#include "core/engine/own_devices/own_join_rows.h"
#include "core/engine/rooms/ids.h"
#include "core/engine/rooms/rooms.h"
#include "core/engine/servers/membership.h"
#include "core/engine/servers/server_intake.h"
#include "core/engine/room_kinds/server_store.h"
#include "core/servers/derive.h"

namespace orv::engine {

namespace {

void append_events(std::vector<EngineEvent>& events, std::vector<EngineEvent> more) {
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// HeldOp, the value of kv "mls-held"[room | position u64be] (versioned):
//   received_ms u64 | op RoomOp
struct HeldOp {
  uint64_t received_ms = 0;
  records::RoomOp op;
  ORV_RECORD(HeldOp);
};

void HeldOp::encode(records::CompactWriter& w) const {
  w.u64(received_ms);
  op.encode(w);
}

records::CompactResult<HeldOp> HeldOp::decode(records::CompactReader& r) {
  HeldOp h;
  h.received_ms = ORV_TRY(r.u64());
  h.op = ORV_TRY(records::RoomOp::decode(r));
  return h;
}

Bytes held_key(const records::Id16& room, uint64_t position) {
  Bytes key(room.begin(), room.end());
  for (int i = 7; i >= 0; --i) key.push_back(static_cast<uint8_t>(position >> (8 * i)));
  return key;
}

uint64_t held_position(ByteView key) {
  uint64_t v = 0;
  for (size_t i = 16; i < key.size() && i < 24; ++i) v = (v << 8) | key[i];
  return v;
}

bool starts_with_room(ByteView key, const records::Id16& room) {
  return key.size() >= room.size() && std::equal(room.begin(), room.end(), key.begin());
}

void raise_clock(records::HlcState& clock, const records::Stamp& stamp) {
  if (stamp.wall_ms > clock.wall_ms || (stamp.wall_ms == clock.wall_ms && stamp.counter > clock.counter)) {
    clock.wall_ms = stamp.wall_ms;
    clock.counter = stamp.counter;
  }
}

bool emoji_within_limits(const std::vector<records::EmojiUse>& uses) {
  if (uses.size() > kMaxEmojiUses) return false;
  return std::all_of(uses.begin(), uses.end(), [](const records::EmojiUse& u) {
    return !u.shortcode.empty() && u.shortcode.size() <= kMaxShortcodeBytes;
  });
}

bool within_limits(const records::RoomOpKind& kind) {
  using namespace records::room_op;
  if (const auto* m = std::get_if<Message>(&kind)) {
    return m->body.size() <= kMaxBodyBytes && emoji_within_limits(m->emoji);
  }
  if (const auto* e = std::get_if<Edit>(&kind)) return e->body.size() <= kMaxBodyBytes && emoji_within_limits(e->emoji);
  if (const auto* r = std::get_if<React>(&kind)) return !r->emoji.empty() && r->emoji.size() <= kMaxReactionBytes;
  if (const auto* u = std::get_if<Unreact>(&kind)) return !u->emoji.empty() && u->emoji.size() <= kMaxReactionBytes;
  if (const auto* c = std::get_if<Call>(&kind)) {
    if (const auto* inv = std::get_if<records::call_signal::Invite>(&c->signal->v)) {
      return inv->sfu_address.size() <= kMaxSfuAddressBytes && inv->certificate.size() <= kMaxSfuCertificateBytes;
    }
  }
  return true;
}

std::vector<Key32> sorted_identities(const std::vector<std::pair<mls::LeafIndex, mls::LeafNode>>& leaves) {
  std::vector<Key32> out;
  for (const auto& [index, leaf] : leaves) {
    if (auto b = check_leaf_credential(leaf)) out.push_back(b->identity);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// op_events gives the event of one stored op: a new message is shown as it
// now folds, any other new op (call signals aside) changes the room.
// The ops are committed before the first lookup, so the cache's one read
// of the room already holds all of them.
Result<void, records::EngineError> op_event(UnlockedSession& session, RoomFoldCache& folds, const records::RoomOp& op,
                                            bool is_new, std::vector<EngineEvent>& events) {
  if (op.is_call_signal() || !is_new) return Ok();
  if (std::holds_alternative<records::room_op::Message>(op.kind)) {
    std::optional<RoomMessage> found =
        ORV_TRY(folds.find(*session.identity().store, op.room, rooms::message_id(op.stamp)));
    if (found) {
      events.push_back(event::Message{op.room, std::move(*found)});
      return Ok();
    }
  }
  events.push_back(event::RoomChanged{op.room});
  return Ok();
}

// summarise_commit describes a staged commit of another member against the
// group as it stands before the merge.
CommitSummary summarise_commit(const mls::Group& group, const mls::StagedCommit& staged) {
  CommitSummary summary;
  summary.committer_leaf = staged.committer();
  for (const MemberLeaf& m : member_leaves(group)) {
    if (m.leaf == staged.committer()) summary.committer = m.binding.identity;
  }
  summary.members_before = group_member_identities(group);
  std::vector<uint32_t> self_removals;
  for (const mls::PendingProposal& p : group.pending_proposals()) {
    const auto* remove = std::get_if<mls::RemoveProposal>(&p.proposal.value);
    if (remove != nullptr && p.sender.type == mls::SenderType::kMember && remove->removed == p.sender.index) {
      self_removals.push_back(remove->removed);
    }
  }
  for (const auto& [index, leaf] : staged.removed_leaves()) {
    summary.removed.push_back(RemovedLeaf{index, check_leaf_credential(leaf)});
    if (std::find(self_removals.begin(), self_removals.end(), index) != self_removals.end()) {
      summary.exempt.push_back(index);
    }
  }
  for (const auto& [index, leaf] : staged.added_members()) {
    if (auto b = check_leaf_credential(leaf)) summary.added.push_back(*b);
  }
  return summary;
}

// check_merged_server_commit records what a merged commit of a server's
// room or private channel added without standing, and the additions that
// settle an owed removal. A channel whose server record cannot be read is
// not checked.
void check_merged_server_commit(UnlockedSession& session, const GroupRecord& record, const CommitSummary& summary,
                                GroupEffects& fx) {
  if (summary.added.empty()) return;
  if (record.kind_index() == GroupKindIndex::kServer) {
    if (fx.server) {
      check_server_group_commit(fx.server->loaded.record, summary.members_before, summary.committer, summary.added,
                                fx.server->effects);
    }
    return;
  }
  const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind);
  if (channel == nullptr) return;
  auto loaded = get_server_record(*session.identity().store, channel->server);
  if (!loaded) return;
  check_channel_group_commit(*loaded, summary.members_before, summary.committer, summary.added, fx.channel_owed);
}

// still_member tells whether the sender of a message sealed in a kept past
// epoch still holds a leaf, with the same credential and signature key, in
// the group's current tree. A member removed by the commit that closed that
// epoch still holds its keys, so without this a relay that serves its late
// posts after the removal would have every remaining member take them.
bool still_member(const mls::Group& group, const mls::LeafNode& sender_leaf) {
  const mls::RatchetTree& tree = group.tree();
  for (mls::LeafIndex l : tree.occupied_leaves()) {
    const mls::LeafNode* leaf = tree.leaf(l);
    if (leaf != nullptr && leaf->credential == sender_leaf.credential &&
        leaf->signature_key == sender_leaf.signature_key) {
      return true;
    }
  }
  return false;
}

}  // namespace

GroupOpCheck check_group_op(const records::RoomOp& op, const records::Id16& room, const records::Key32& identity,
                            const records::Id16& device) {
  if (op.author != identity) return GroupOpCheck::kAuthor;
  if (op.stamp.device != device) return GroupOpCheck::kDevice;
  if (op.room != room) return GroupOpCheck::kRoom;
  if (!within_limits(op.kind)) return GroupOpCheck::kSize;
  return GroupOpCheck::kAccept;
}

std::pair<GroupEffects, bool> handle_group_commit(Engine& engine, UnlockedSession& session, mls::Group& group,
                                                  GroupRecord& record,
                                                  const std::vector<relay::GroupStreamItem>& items,
                                                  records::HlcState& clock) {
  PageStep step = handle_group_commit(engine, session, group, record, items, clock, PageStepInputs{});
  return {std::move(step.effects), step.failed};
}

PageStep handle_group_commit(Engine& engine, UnlockedSession& session, mls::Group& group, GroupRecord& record,
                             const std::vector<relay::GroupStreamItem>& items, records::HlcState& clock,
                             const PageStepInputs& inputs) {
  static const DeviceListMap kNoLists;
  const DeviceListMap& lists = inputs.device_lists != nullptr ? *inputs.device_lists : kNoLists;
  PageStep step;
  GroupEffects& fx = step.effects;
  auto finish = [&step](bool failed) {
    step.failed = failed;
    return std::move(step);
  };
  const records::Id16 room = record.room;
  const bool server_room = record.kind_index() == GroupKindIndex::kServer;
  if (server_room) {
    // A record that cannot be read takes no server message this page.
    auto loaded = get_server_record(*session.identity().store, room);
    if (loaded) fx.server = ServerPass{LoadedServer{room, std::move(loaded).value(), true, false, std::nullopt}, {}};
  }
  // States of the other servers a public post borrows custom emoji from,
  // each read once per page.
  std::map<records::Id16, std::optional<records::ServerState>> other_states;
  storage::Store& store = *session.identity().store;
  const ServerIntake intake{session.identity().keys.identity_key(), engine.now_ms(), &clock, &store,
                            [&other_states, &store](const records::Id16& server) -> const records::ServerState* {
                              auto it = other_states.find(server);
                              if (it == other_states.end()) {
                                std::optional<records::ServerState> state;
                                auto read = server_state_of(store, server);
                                if (read && read->has_value()) state = std::move(**read);
                                it = other_states.emplace(server, std::move(state)).first;
                              }
                              return it->second ? &*it->second : nullptr;
                            }};
  std::optional<ChannelPagePosts> channel_posts;
  if (const auto* channel = std::get_if<records::group_kind::Channel>(&record.kind)) {
    channel_posts.emplace(session, channel->server);
  }
  // A page usually holds many messages of few senders; each sender's
  // credential is verified once per call.
  std::map<Bytes, std::optional<storage::LeafBinding>> checked;
  auto sender_of = [&](const mls::LeafNode& leaf) {
    Bytes key{static_cast<uint8_t>(leaf.credential.type >> 8), static_cast<uint8_t>(leaf.credential.type)};
    key.insert(key.end(), leaf.signature_key.begin(), leaf.signature_key.end());
    key.insert(key.end(), leaf.credential.identity.begin(), leaf.credential.identity.end());
    auto it = checked.find(key);
    if (it == checked.end()) it = checked.emplace(std::move(key), check_leaf_credential(leaf)).first;
    return it->second;
  };
  for (const relay::GroupStreamItem& item : items) {
    if (item.commit && item.epoch < record.commit_count) {
      record.cursor = item.sequence;
      continue;
    }
    if (item.commit && fx.server &&
        (fx.server->loaded.changed || !fx.server->effects.owed.empty() || !fx.server->effects.release.empty())) {
      // A commit is judged by the server's state and owed removals as
      // stored: what this page did to them is written first, and the next
      // page starts at the commit, which is not opened here (opening it
      // uses up its key).
      return finish(false);
    }
    auto received = group.process(item.message);
    const bool is_commit_outcome = received && (received->kind == mls::Received::Kind::kCommit ||
                                                (received->kind == mls::Received::Kind::kOwn &&
                                                 received->own_content == mls::ContentType::kCommit));
    if (item.commit && !is_commit_outcome) {
      // A commit that does not open here can never open later; stopping
      // before it would wedge the group, so it is skipped for good.
      fx.gathered_events.push_back(event::CommitRefused{room});
      record.cursor = item.sequence;
      return finish(false);
    }
    if (!received) {
      record.cursor = item.sequence;
      continue;
    }
    switch (received->kind) {
      case mls::Received::Kind::kProposal: {
        const mls::PendingProposal& p = *received->proposal;
        const auto* remove = std::get_if<mls::RemoveProposal>(&p.proposal.value);
        if (remove != nullptr && p.sender.type == mls::SenderType::kMember && remove->removed == p.sender.index) {
          group.store_proposal(*received->proposal);
          // Leaving is the identity's: when another device of this identity
          // leaves, this one leaves too (pending work posts its proposal),
          // and own-device upkeep, which looks only at active rooms, never
          // brings the other device back.
          if (record.state == GroupState::kActive && received->sender_leaf) {
            const std::optional<storage::LeafBinding> sender = sender_of(*received->sender_leaf);
            if (sender && sender->identity == session.identity().keys.identity_key()) {
              record.state = GroupState::kLeaving;
              fx.gathered_events.push_back(event::RoomChanged{room});
            }
          }
        }
        record.cursor = item.sequence;
        continue;
      }
      case mls::Received::Kind::kOwn: {
        if (item.commit && received->own_pending_commit && group.pending_commit() != nullptr) {
          // Only a server's rules read who the commit brought in; a
          // conversation's merge walks none of the members' leaves.
          const bool judged = record.kind_index() != GroupKindIndex::kConversation;
          CommitSummary own;
          own.committer = session.identity().keys.identity_key();
          if (judged) own.members_before = group_member_identities(group);
          if (!group.merge_pending_commit()) return finish(true);
          record.commit_count = saturating_increment(record.commit_count);
          if (judged) {
            own.added = added_since(group, own.members_before);
            check_merged_server_commit(session, record, own, fx);
          }
          record.cursor = item.sequence;
          fx.own_commit = item.sequence;
          fx.gathered_events.push_back(event::RoomChanged{room});
          return finish(false);
        }
        record.cursor = item.sequence;
        if (item.commit) return finish(false);
        if (server_room && fx.server) take_own_server_message(session, *fx.server, intake, item.message, item.sequence);
        continue;
      }
      case mls::Received::Kind::kCommit: {
        mls::StagedCommit staged = std::move(*received->commit);
        std::optional<CommitSummary> summary;
        if (record.kind_index() != GroupKindIndex::kConversation) {
          // A server's rules decide who may take whom out of its groups.
          summary = summarise_commit(group, staged);
          const CommitVerdict verdict = engine.server_steps().vet_group_commit(engine, session, record, *summary,
                                                                               lists, inputs.server_caught_up);
          if (verdict.kind == CommitVerdict::Kind::kRefuse) {
            fx.gathered_events.push_back(event::CommitRefused{room});
            record.cursor = item.sequence;
            return finish(false);
          }
          if (verdict.kind == CommitVerdict::Kind::kHold) {
            fx.waiting_for = WaitAnswer{verdict.identities.value_or(std::vector<Key32>{})};
            step.outcome = page_outcome(verdict.identities, lists, inputs.server_caught_up, step.lists_needed);
            return finish(false);
          }
        }
        std::vector<Key32> added = sorted_identities(staged.added_members());
        for (const auto& [index, leaf] : staged.added_members()) {
          const std::optional<storage::LeafBinding> b = check_leaf_credential(leaf);
          if (b && b->identity == session.identity().keys.identity_key() && b->device != session.identity().device_id) {
            fx.own_devices_added.push_back(b->device);
          }
        }
        std::vector<Key32> removed = sorted_identities(staged.removed_leaves());
        const bool self_removed = staged.removes_self();
        if (!group.merge(std::move(staged))) {
          // Like a commit that does not open: stopping before it would make
          // every later catch-up and post fail on it, so it is skipped.
          fx.gathered_events.push_back(event::CommitRefused{room});
          record.cursor = item.sequence;
          return finish(false);
        }
        record.commit_count = saturating_increment(record.commit_count);
        if (summary) check_merged_server_commit(session, record, *summary, fx);
        if (!added.empty() || !removed.empty()) {
          fx.gathered_events.push_back(event::GroupMembersChanged{room, std::move(added), std::move(removed)});
        }
        fx.gathered_events.push_back(event::RoomChanged{room});
        record.cursor = item.sequence;
        if (self_removed) record.state = GroupState::kLeft;
        return finish(false);
      }
      case mls::Received::Kind::kApplication: {
        record.cursor = item.sequence;
        if (!received->sender_leaf) continue;
        if (received->epoch != group.epoch() && !still_member(group, *received->sender_leaf)) continue;
        if (server_room) {
          if (!fx.server) continue;
          const std::optional<storage::LeafBinding> sender = sender_of(*received->sender_leaf);
          if (sender) {
            take_server_plaintext(*fx.server, intake, received->application_data, item.sequence, sender->identity,
                                  sender->device);
          }
          continue;
        }
        if (record.kind_index() != GroupKindIndex::kConversation && !channel_posts) continue;
        const std::optional<storage::LeafBinding> sender = sender_of(*received->sender_leaf);
        if (!sender) continue;
        if (channel_posts) {
          channel_posts->take(received->application_data, room, item.sequence, sender->identity, sender->device,
                              engine.now_ms(), clock, fx.room_ops, fx.held, fx.channel_held);
          continue;
        }
        auto op = records::RoomOp::from_versioned(received->application_data);
        if (!op) continue;
        if (check_group_op(*op, room, sender->identity, sender->device) != GroupOpCheck::kAccept) continue;
        const uint64_t now = engine.now_ms();
        if (op->stamp.wall_ms > saturating_add_ms(now, kGroupOpAheadMs)) {
          // Past this it could only be dropped once released.
          if (op->stamp.wall_ms > saturating_add_ms(now, kHeldLifetimeMs + kGroupOpAheadMs)) continue;
          fx.held.emplace_back(item.sequence, std::move(op).value());
        } else {
          raise_clock(clock, op->stamp);
          fx.room_ops.push_back(std::move(op).value());
        }
        continue;
      }
    }
  }
  return finish(false);
}

Result<std::vector<EngineEvent>, records::EngineError> persist_group_effects(
    Engine& engine, UnlockedSession& session, MlsContext& context, const mls::Group& group,
    const GroupRecord& record, const records::HlcState& clock, const GroupEffects& effects) {
  RoomFoldCache folds;
  return persist_group_effects(engine, session, context, group, record, clock, effects, folds);
}

Result<std::vector<EngineEvent>, records::EngineError> persist_group_effects(
    Engine& engine, UnlockedSession& session, MlsContext& context, const mls::Group& group,
    const GroupRecord& record, const records::HlcState& clock, const GroupEffects& effects, RoomFoldCache& folds) {
  storage::Store& store = *session.identity().store;
  storage::WriteBatch batch;
  if (record.state == GroupState::kLeft && !group.active()) {
    // A removed device keeps nothing of the group: its state leaves the
    // provider before the snapshot is taken.
    mls::Group::erase(*context.storage, group.group_id());
  } else if (!group.save(*context.storage)) {
    return Err(EngineError::crypto());
  }
  // Public channel posts of a server room are stored and shown like the
  // room's own operations.
  std::vector<records::RoomOp> room_ops = effects.room_ops;
  std::vector<std::pair<uint64_t, records::RoomOp>> held_ops = effects.held;
  std::vector<EngineEvent> joined_events;
  if (effects.server) {
    ORV_TRY(put_server_effects(engine, session, *context.storage, *effects.server, batch, joined_events));
    room_ops.insert(room_ops.end(), effects.server->effects.room_ops.begin(), effects.server->effects.room_ops.end());
    held_ops.insert(held_ops.end(), effects.server->effects.later.begin(), effects.server->effects.later.end());
  }
  ORV_TRY(save_mls_state(engine, context, batch));
  put_group_record(record, batch);
  put_hlc(batch, clock);
  // Call signals are handed to the calls area once the pass is written;
  // they are never stored.
  for (const records::RoomOp& op : room_ops) {
    if (!op.is_call_signal()) storage::batch_op(batch, op);
  }

  if (!held_ops.empty()) {
    // The room's held positions, old and new; past the cap the lowest go.
    auto listed = store.kv_list(kHeldNs);
    if (!listed) return Err(EngineError::storage());
    std::map<uint64_t, bool> positions;  // position -> already stored
    for (const storage::KvEntry& e : *listed) {
      if (e.key.size() == 24 && starts_with_room(e.key.span(), record.room) && !e.value.empty()) {
        positions[held_position(e.key.span())] = true;
      }
    }
    const uint64_t now = engine.now_ms();
    std::map<uint64_t, const records::RoomOp*> fresh;
    for (const auto& [position, op] : held_ops) {
      positions[position] = false;
      fresh[position] = &op;
    }
    size_t excess = positions.size() > kMaxHeldPerRoom ? positions.size() - kMaxHeldPerRoom : 0;
    for (const auto& [position, stored] : positions) {
      const bool drop = excess > 0;
      if (drop) --excess;
      if (drop) {
        if (stored) batch.add_delete(kHeldNs, held_key(record.room, position));
        continue;
      }
      if (!stored) {
        batch.add_put(kHeldNs, held_key(record.room, position), HeldOp{now, *fresh[position]}.to_versioned());
      }
    }
  }
  for (const records::Key32& who : effects.channel_owed) {
    static constexpr uint8_t kOwedMark[] = {0x01};
    batch.add_put(kServerOwedNamespace, servers::server_member_key(record.room, who), kOwedMark);
  }
  for (const HeldChannelPost& post : effects.channel_held) {
    HeldChannelPost stored = post;
    stored.held_at_ms = engine.now_ms();
    batch.add_put(kChannelPostHeldNamespace, held_channel_post_key(record.room, post.seq), stored.to_versioned());
  }
  if (effects.own_commit) ORV_TRY(release_pending_to_outbox(session, record, *effects.own_commit, batch));
  if (!effects.own_devices_added.empty() && group.active()) {
    const Bytes authenticator = group.epoch_authenticator();
    for (const records::Id16& device : effects.own_devices_added) {
      note_own_device_added_in(store, batch, record.room, device, group.epoch(), authenticator);
    }
  }

  auto committed = store.commit_batch(batch);
  if (!committed) return Err(EngineError::storage());
  std::vector<EngineEvent> events = effects.gathered_events;
  if (effects.server) events.insert(events.end(), effects.server->effects.events.begin(), effects.server->effects.events.end());
  events.insert(events.end(), joined_events.begin(), joined_events.end());
  // Call signals are not stored: `committed` answers for the other ops in
  // order. Every new op reaches a kept fold before the first lookup, so each
  // message is shown as the whole page leaves it.
  size_t stored = 0;
  for (const records::RoomOp& op : room_ops) {
    if (op.is_call_signal()) continue;
    if (stored < committed->size() && (*committed)[stored]) folds.stored(op);
    ++stored;
  }
  stored = 0;
  for (const records::RoomOp& op : room_ops) {
    if (op.is_call_signal()) {
      append_events(events, receive_call_signal(engine, session, op));
      continue;
    }
    const bool is_new = stored < committed->size() && (*committed)[stored];
    ++stored;
    ORV_TRY(op_event(session, folds, op, is_new, events));
  }
  if (effects.server) {
    append_events(events, settle_server_effects(engine, session, effects.server->loaded.server, effects.server->effects));
    if (effects.server->effects.state_changed) {
      append_events(events, prune_call_members(engine, session, effects.server->loaded.server));
    }
  }
  return events;
}

Result<void, records::EngineError> release_held_group_messages(Engine& engine, UnlockedSession& session,
                                                               const records::Id16& room,
                                                               std::vector<EngineEvent>& events) {
  storage::Store& store = *session.identity().store;
  auto listed = store.kv_list(kHeldNs);
  if (!listed) return Err(EngineError::storage());
  struct Entry {
    Bytes key;
    std::optional<HeldOp> held;  // none: an empty value, removed
  };
  std::vector<Entry> entries;
  for (const storage::KvEntry& e : *listed) {
    if (!starts_with_room(e.key.span(), room)) continue;
    Entry entry{Bytes(e.key.span().begin(), e.key.span().end()), std::nullopt};
    if (!e.value.empty()) {
      auto decoded = HeldOp::from_versioned(e.value.span());
      if (!decoded) return Err(EngineError::storage());
      entry.held = std::move(decoded).value();
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  records::HlcState clock = ORV_TRY(load_hlc(session));
  const uint64_t now = engine.now_ms();
  std::vector<const Bytes*> remove;
  std::vector<const records::RoomOp*> released;
  storage::WriteBatch batch;
  for (const Entry& e : entries) {
    if (!e.held) {
      remove.push_back(&e.key);
      continue;
    }
    const uint64_t held_for = now > e.held->received_ms ? now - e.held->received_ms : 0;
    if (held_for > kHeldLifetimeMs) {
      remove.push_back(&e.key);
      continue;
    }
    if (e.held->op.stamp.wall_ms > saturating_add_ms(now, kGroupOpAheadMs)) continue;
    raise_clock(clock, e.held->op.stamp);
    if (!e.held->op.is_call_signal()) storage::batch_op(batch, e.held->op);
    released.push_back(&e.held->op);
    remove.push_back(&e.key);
  }
  if (remove.empty()) return Ok();
  put_hlc(batch, clock);
  // The released ops and the removal of their held entries land together,
  // so a crash between them cannot release an op twice.
  for (const Bytes* key : remove) batch.add_delete(kHeldNs, *key);
  auto committed = store.commit_batch(batch);
  if (!committed) return Err(EngineError::storage());
  RoomFoldCache folds;
  size_t stored = 0;
  for (const records::RoomOp* op : released) {
    if (op->is_call_signal()) {
      append_events(events, receive_call_signal(engine, session, *op));
      continue;
    }
    const bool is_new = stored < committed->size() && (*committed)[stored];
    ++stored;
    ORV_TRY(op_event(session, folds, *op, is_new, events));
  }
  return Ok();
}

}  // namespace orv::engine
