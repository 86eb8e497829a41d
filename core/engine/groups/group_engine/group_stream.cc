#include "core/engine/groups/group_engine/group_stream.h"

#include <algorithm>
#include <map>

#include "core/base/clock.h"
#include "core/crypto/blake3.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_membership.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/engine/room_logic/ids.h"
#include "core/engine/room_logic/op_limits.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/mls/codec.h"
#include "core/mls/messages.h"

namespace orv::engine {

ORV_FIELD_CODEC(HeldOp)
ORV_FIELD_CODEC(StreamSpan)
ORV_FIELD_CODEC(StreamScan)
ORV_FIELD_CODEC(StreamGap)
ORV_FIELD_CODEC(StreamGaps)
ORV_FIELD_CODEC(TailNote)
ORV_FIELD_CODEC(OwnTail)
ORV_FIELD_CODEC(LeftSender)
ORV_FIELD_CODEC(LeftEpochs)

bool fill_generation(StreamGaps& gaps, uint64_t epoch, uint32_t leaf, uint32_t generation) {
  // MLS opens each generation once, so a late one fills its stretch once.
  // A stretch made of two (bound_stretches) may hold another one
  // whole; the generation is the innermost one's.
  auto it = gaps.gaps.end();
  for (auto g = gaps.gaps.begin(); g != gaps.gaps.end(); ++g) {
    if (g->epoch != epoch || g->leaf != leaf || generation < g->first || generation >= g->end) continue;
    if (it == gaps.gaps.end() || g->end - g->first < it->end - it->first) it = g;
  }
  if (it == gaps.gaps.end()) return false;
  if (it->missing > 0) --it->missing;
  if (it->missing == 0) gaps.gaps.erase(it);
  return true;
}

namespace {

// stretch_width is the width of the innermost stretch of `gaps` holding
// the generation; none when none does.
std::optional<uint32_t> stretch_width(const StreamGaps& gaps, uint64_t epoch, uint32_t leaf, uint32_t generation) {
  std::optional<uint32_t> width;
  for (const StreamGap& g : gaps.gaps) {
    if (g.epoch != epoch || g.leaf != leaf || generation < g.first || generation >= g.end) continue;
    if (!width || g.end - g.first < *width) width = g.end - g.first;
  }
  return width;
}

}  // namespace

bool note_generation(StreamGaps& gaps, uint64_t epoch, uint32_t leaf, uint32_t generation, uint32_t unseen_from,
                     const records::Key32& sender, std::vector<StreamGap>& evicted) {
  if (fill_generation(gaps, epoch, leaf, generation)) return true;
  if (generation <= unseen_from) return false;
  // A stretch a tail note declared may lie past the generations opened.
  uint32_t from = unseen_from;
  for (const StreamGap& g : gaps.gaps) {
    if (g.epoch == epoch && g.leaf == leaf && g.end <= generation) from = std::max(from, g.end);
  }
  if (from >= generation) return false;
  gaps.gaps.push_back(StreamGap{epoch, leaf, from, generation, generation - from, sender});
  bound_stretches(gaps, &evicted);
  return true;
}

namespace {

// merge_stretch_pair merges two stretches of one sender's leaf and epoch
// that follow each other in generation order (nothing of that leaf and
// epoch starts between them), preferring the sender holding the most and
// its oldest stretch: the one stretch covers both and whatever lies
// between, its missing the sum. The union stays exact: a generation
// between them opened already (MLS never opens it again) or lies in a
// stretch the union holds whole, which fill_generation prefers. The
// stretches of commits not delivered (kWithheldCommitLeaf) are one per
// epoch and never merged. False when no such pair is held.
bool merge_stretch_pair(StreamGaps& gaps) {
  std::map<records::Key32, size_t> held;
  for (const StreamGap& g : gaps.gaps) ++held[told_sender(g)];
  auto pair_after = [&](size_t i) -> std::optional<size_t> {
    const StreamGap& x = gaps.gaps[i];
    std::optional<size_t> next;
    for (size_t j = 0; j < gaps.gaps.size(); ++j) {
      const StreamGap& y = gaps.gaps[j];
      if (j == i || y.epoch != x.epoch || y.leaf != x.leaf || y.first < x.end) continue;
      if (!next || y.first < gaps.gaps[*next].first) next = j;
    }
    return next;
  };
  std::optional<std::pair<size_t, size_t>> chosen;
  size_t most = 0;
  for (size_t i = 0; i < gaps.gaps.size(); ++i) {
    const StreamGap& x = gaps.gaps[i];
    if (x.leaf == kWithheldCommitLeaf) continue;
    const size_t n = held[told_sender(x)];
    if (chosen && n <= most) continue;
    const std::optional<size_t> j = pair_after(i);
    if (!j) continue;
    chosen = std::pair{i, *j};
    most = n;
  }
  if (!chosen) return false;
  const auto [i, j] = *chosen;
  StreamGap& x = gaps.gaps[i];
  const StreamGap& y = gaps.gaps[j];
  x.end = y.end;
  x.missing = y.missing > UINT32_MAX - x.missing ? UINT32_MAX : x.missing + y.missing;
  gaps.gaps.erase(gaps.gaps.begin() + static_cast<std::ptrdiff_t>(j));
  return true;
}

}  // namespace

StreamGap evict_stretch(StreamGaps& gaps) {
  std::map<records::Key32, size_t> held;
  for (const StreamGap& g : gaps.gaps) ++held[told_sender(g)];
  // The first stretch of the sender holding the most; the oldest first.
  size_t most = 0;
  auto chosen = gaps.gaps.begin();
  for (auto it = gaps.gaps.begin(); it != gaps.gaps.end(); ++it) {
    const size_t n = held[told_sender(*it)];
    if (n > most) {
      most = n;
      chosen = it;
    }
  }
  StreamGap out = *chosen;
  gaps.gaps.erase(chosen);
  return out;
}

void bound_stretches(StreamGaps& gaps, std::vector<StreamGap>* evicted) {
  while (gaps.gaps.size() > kMaxStreamGaps) {
    if (merge_stretch_pair(gaps)) continue;
    StreamGap out = evict_stretch(gaps);
    if (evicted != nullptr) evicted->push_back(out);
  }
}

namespace {

records::Key32 position_key(uint64_t position) {
  records::Key32 key{};
  for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<uint8_t>(position >> (8 * (7 - i)));
  return key;
}

uint64_t key_position(const records::Key32& key) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | key[i];
  return v;
}

}  // namespace

void note_epoch_ahead(StreamGaps& gaps, uint64_t epoch, uint64_t position, std::vector<StreamGap>& evicted) {
  auto it = std::find_if(gaps.gaps.begin(), gaps.gaps.end(), [&](const StreamGap& g) {
    return g.epoch == epoch && g.leaf == kWithheldCommitLeaf;
  });
  if (it != gaps.gaps.end()) {
    if (it->missing < UINT32_MAX) {
      ++it->missing;
      it->end = it->missing;
    }
    if (position < key_position(it->sender)) it->sender = position_key(position);
    return;
  }
  gaps.gaps.push_back(StreamGap{epoch, kWithheldCommitLeaf, 0, 1, 1, position_key(position)});
  bound_stretches(gaps, &evicted);
}

bool forget_epochs_left(StreamGaps& gaps, uint64_t epoch, std::optional<uint64_t>* first_position) {
  return std::erase_if(gaps.gaps, [&](const StreamGap& g) {
           if (g.leaf != kWithheldCommitLeaf || g.epoch >= epoch) return false;
           if (first_position != nullptr) {
             const uint64_t at = key_position(g.sender);
             if (!*first_position || at < **first_position) *first_position = at;
           }
           return true;
         }) > 0;
}

records::Key32 told_sender(const StreamGap& gap) {
  return gap.leaf == kWithheldCommitLeaf ? records::Key32{} : gap.sender;
}

EngineEvent gap_event(const records::Id16& room, const StreamGap& gap) {
  return event::MessagesMissing{room, told_sender(gap), gap.missing};
}

EngineEvent told_event(const records::Id16& room, const StreamGaps& told, const records::Key32& sender) {
  uint32_t count = 0;
  for (const StreamGap& g : told.gaps) {
    if (told_sender(g) == sender) count = g.missing > UINT32_MAX - count ? UINT32_MAX : count + g.missing;
  }
  return event::MessagesMissing{room, sender, count};
}

Bytes encode_tail_note(const TailNote& note) {
  records::CompactWriter w(Bytes{kTailNoteTag, records::kRecordVersion});
  note.encode(w);
  return std::move(w).take();
}

std::optional<TailNote> decode_tail_note(ByteView plaintext) {
  if (plaintext.size() < 2 || plaintext[0] != kTailNoteTag || plaintext[1] != records::kRecordVersion) {
    return std::nullopt;
  }
  auto note = records::decode_whole<TailNote>(plaintext.subspan(2));
  if (!note) return std::nullopt;
  return std::move(note).value();
}

namespace {

// load_own_tail reads the room's own tail row. A damaged one (the store
// counted it if it did not open; one that does not decode is counted here)
// is deleted and read as none, so it is counted once: the next post the
// relay takes writes the row anew, and only the note for the epoch the
// lost row spoke of goes unsent.
OwnTail load_own_tail(storage::Store& store, const records::Id16& room) {
  auto read = store.kv_get(kOwnTailNs, room);
  if (!read) {
    if (read.error() == storage::StoreError::kCorrupt) (void)store.kv_delete(kOwnTailNs, room);
    return OwnTail{};
  }
  if (!*read || (*read)->empty()) return OwnTail{};
  auto decoded = OwnTail::from_versioned((*read)->span());
  if (decoded) return std::move(decoded).value();
  store.note_damage();
  (void)store.kv_delete(kOwnTailNs, room);
  return OwnTail{};
}

}  // namespace

Result<bool, records::EngineError> seal_tail_note(storage::Store& store, storage::WriteBatch& batch,
                                                  mls::Group& group, const crypto::Ed25519KeyPair& signer,
                                                  const records::Id16& room, uint64_t now_ms) {
  auto next = group.own_next_generation();
  if (!next) return Err(records::EngineError::crypto());
  if (*next != 0 || group.epoch() == 0) return false;
  OwnTail tail = load_own_tail(store, room);
  // Any earlier epoch: a device away across several commits still tells
  // where its messages of the last epoch it posted in end.
  if (tail.epoch >= group.epoch() || tail.next == 0) return false;
  auto sealed = group.encrypt_application(signer, encode_tail_note(TailNote{tail.epoch, tail.next}));
  if (!sealed) return Err(records::EngineError::crypto());
  ORV_TRY(await_own_echo(store, batch, room, *sealed, now_ms));
  tail.note_epoch = group.epoch();
  tail.note = std::move(sealed).value();
  batch.add_put(kOwnTailNs, room, tail.to_versioned());
  return true;
}

std::optional<Bytes> tail_note_to_send(storage::Store& store, const records::Id16& room, uint64_t epoch) {
  OwnTail tail = load_own_tail(store, room);
  if (tail.note.empty() || tail.note_epoch != epoch) return std::nullopt;
  return std::move(tail.note);
}

Result<void, records::EngineError> note_tail_note_taken(storage::Store& store, const records::Id16& room,
                                                        uint64_t epoch) {
  const OwnTail tail = load_own_tail(store, room);
  if (tail.note.empty() || tail.note_epoch != epoch) return Ok();
  if (!store.kv_put(kOwnTailNs, room, OwnTail{tail.epoch, 0, 0, Bytes{}}.to_versioned())) {
    return Err(records::EngineError::storage());
  }
  return Ok();
}

TailOwed tail_owed(storage::Store& store, const records::Id16& room, uint64_t epoch) {
  const OwnTail tail = load_own_tail(store, room);
  if (tail.next == 0 || tail.epoch >= epoch) return TailOwed::kNone;
  if (!tail.note.empty() && tail.note_epoch == epoch) return TailOwed::kSend;
  return TailOwed::kSeal;
}

void forget_owed_tail(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room) {
  const OwnTail tail = load_own_tail(store, room);
  batch.add_put(kOwnTailNs, room, OwnTail{tail.epoch, 0, 0, Bytes{}}.to_versioned());
}

void add_own_post_taken(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room, uint64_t epoch,
                        uint32_t generation) {
  const OwnTail before = load_own_tail(store, room);
  // A post of an earlier epoch taken after posts of a later one (sent
  // again late) changes nothing: the later epoch's own messages began
  // without a note, and none could be generation 0 of it now.
  if (before.epoch > epoch) return;
  // Taken in any order (a post sent again after a later one), the highest
  // generation taken ends the epoch's messages.
  uint32_t next = generation == UINT32_MAX ? generation : generation + 1;
  if (before.epoch == epoch) next = std::max(next, before.next);
  const OwnTail tail{epoch, next, 0, Bytes{}};
  batch.add_put(kOwnTailNs, room, tail.to_versioned());
}

std::array<uint8_t, 32> left_leaf_key(const mls::LeafNode& leaf) {
  Bytes listed;
  auto put32 = [&](size_t n) {
    for (int i = 3; i >= 0; --i) listed.push_back(static_cast<uint8_t>(n >> (8 * i)));
  };
  listed.push_back(static_cast<uint8_t>(leaf.credential.type >> 8));
  listed.push_back(static_cast<uint8_t>(leaf.credential.type));
  put32(leaf.signature_key.size());
  listed.insert(listed.end(), leaf.signature_key.begin(), leaf.signature_key.end());
  put32(leaf.credential.identity.size());
  listed.insert(listed.end(), leaf.credential.identity.begin(), leaf.credential.identity.end());
  put32(leaf.credential.certificates.size());
  for (const Bytes& c : leaf.credential.certificates) {
    put32(c.size());
    listed.insert(listed.end(), c.begin(), c.end());
  }
  return crypto::blake3(listed);
}

void keep_left_epoch(LeftEpochs& left, const mls::Group& group) {
  const uint64_t epoch = group.epoch();
  auto keep = [&](uint64_t e) {
    std::optional<std::vector<mls::Group::OpenedSender>> opened = group.opened_senders(e);
    if (!opened) return;
    std::erase_if(left.senders, [&](const LeftSender& s) { return s.epoch == e; });
    for (const mls::Group::OpenedSender& o : *opened) {
      left.senders.push_back(LeftSender{e, o.leaf, o.next, left_leaf_key(o.node)});
    }
  };
  // The past epoch first: late messages of it may have opened since the
  // merge that left it, and the merge about to come lets its keys go.
  if (epoch > 0) keep(epoch - 1);
  keep(epoch);
  const uint64_t next = epoch == UINT64_MAX ? epoch : epoch + 1;
  std::erase_if(left.senders, [&](const LeftSender& s) { return s.epoch + kKeptLeftEpochs < next; });
  std::stable_sort(left.senders.begin(), left.senders.end(), [](const LeftSender& a, const LeftSender& b) {
    return a.epoch != b.epoch ? a.epoch < b.epoch : a.leaf < b.leaf;
  });
  // Past the cap the oldest go; the newest epoch alone past it keeps its
  // lowest leaves, and the others' notes go unjudged.
  if (left.senders.size() > kMaxLeftSenders) {
    const uint64_t newest = left.senders.back().epoch;
    size_t drop = left.senders.size() - kMaxLeftSenders;
    auto first_newest = std::find_if(left.senders.begin(), left.senders.end(),
                                     [&](const LeftSender& s) { return s.epoch == newest; });
    const size_t older = static_cast<size_t>(first_newest - left.senders.begin());
    if (drop <= older) {
      // Whole epochs go, so that none is kept in part.
      const uint64_t cut = left.senders[drop - 1].epoch;
      std::erase_if(left.senders, [&](const LeftSender& s) { return s.epoch <= cut; });
    } else {
      left.senders.erase(left.senders.begin(), first_newest);
      left.senders.resize(kMaxLeftSenders);
    }
  }
}

std::optional<uint32_t> left_next_generation(const LeftEpochs& left, uint64_t epoch, uint32_t leaf,
                                             const mls::LeafNode& as) {
  for (const LeftSender& s : left.senders) {
    if (s.epoch != epoch || s.leaf != leaf) continue;
    if (s.key != left_leaf_key(as)) return std::nullopt;
    return s.next;
  }
  return std::nullopt;
}

Result<void, records::EngineError> note_own_post_taken(storage::Store& store, const records::Id16& room,
                                                       uint64_t epoch, uint32_t generation) {
  storage::WriteBatch batch;
  add_own_post_taken(store, batch, room, epoch, generation);
  if (!store.commit_batch(batch)) return Err(records::EngineError::storage());
  return Ok();
}

std::array<uint8_t, 32> stream_span_digest(const std::vector<relay::GroupStreamItem>& items, uint64_t last) {
  Bytes listed;
  for (const relay::GroupStreamItem& item : items) {
    if (item.sequence > last) break;
    for (int i = 7; i >= 0; --i) listed.push_back(static_cast<uint8_t>(item.sequence >> (8 * i)));
    const std::array<uint8_t, 32> digest = crypto::blake3(item.message);
    listed.insert(listed.end(), digest.begin(), digest.end());
  }
  return crypto::blake3(listed);
}

namespace {

void append_events(std::vector<EngineEvent>& events, std::vector<EngineEvent> more) {
  events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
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

Bytes own_sent_key(ByteView message) {
  const std::array<uint8_t, 32> digest = crypto::blake3(message);
  return Bytes(digest.begin(), digest.end());
}

// legacy_own_sent_key is a note's key in the one namespace of earlier
// versions, kOwnSentNs.
Bytes legacy_own_sent_key(const records::Id16& room, ByteView message) {
  Bytes key(room.begin(), room.end());
  const Bytes digest = own_sent_key(message);
  key.insert(key.end(), digest.begin(), digest.end());
  return key;
}

uint64_t read_u64be(ByteView bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v = (v << 8) | bytes[i];
  return v;
}

void raise_clock(records::HlcState& clock, const records::Stamp& stamp) {
  if (stamp.wall_ms > clock.wall_ms || (stamp.wall_ms == clock.wall_ms && stamp.counter > clock.counter)) {
    clock.wall_ms = stamp.wall_ms;
    clock.counter = stamp.counter;
  }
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

// committer_identity names the member behind a staged commit, read from
// the group as it stands before the merge.
std::optional<Key32> committer_identity(const mls::Group& group, const mls::StagedCommit& staged) {
  for (const MemberLeaf& m : member_leaves(group)) {
    if (m.leaf == staged.committer()) return m.binding.identity;
  }
  return std::nullopt;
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

// framed_next_epoch tells whether the message's own framing names this
// group at the epoch right after `epoch` (both wire formats carry them in
// the clear). Whatever commits a relay keeps back, the first of them
// leads to that epoch, and its messages and the next commit are framed
// for it; a label further ahead is one that no epoch this device reaches
// next could show to be junk, so it is not counted.
bool framed_next_epoch(ByteView message, const Bytes& group_id, uint64_t epoch) {
  if (epoch == UINT64_MAX) return false;
  auto decoded = mls::decode_all<mls::MlsMessage>(message);
  if (!decoded) return false;
  if (const auto* pub = std::get_if<mls::PublicMessage>(&decoded->body)) {
    return pub->content.group_id == group_id && pub->content.epoch == epoch + 1;
  }
  if (const auto* priv = std::get_if<mls::PrivateMessage>(&decoded->body)) {
    return priv->group_id == group_id && priv->epoch == epoch + 1;
  }
  return false;
}

// framed_as_commit tells whether the message's own framing says it is a
// commit (the content type is outside the encryption in both wire formats).
bool framed_as_commit(ByteView message) {
  auto decoded = mls::decode_all<mls::MlsMessage>(message);
  if (!decoded) return false;
  if (const auto* pub = std::get_if<mls::PublicMessage>(&decoded->body)) {
    return pub->content.content_type() == mls::ContentType::kCommit;
  }
  if (const auto* priv = std::get_if<mls::PrivateMessage>(&decoded->body)) {
    return priv->content_type == mls::ContentType::kCommit;
  }
  return false;
}

// ItemNext: what a page does after one of its items.
//   kGoOn: the next item; kStop: the page ends here; kFail: the page ends
//   here with the merge of an accepted commit failed.
enum class ItemNext { kGoOn, kStop, kFail };

// GroupPage works one page of a group's stream: the group's own steps for
// each item (proposals, own and other members' commits, messages), with
// what is not the group's own handed to the room's server page.
class GroupPage {
 public:
  GroupPage(Engine& engine, UnlockedSession& session, mls::Group& group, GroupRecord& record,
            records::HlcState& clock, const PageStepInputs& inputs)
      : engine_(engine),
        session_(session),
        group_(group),
        record_(record),
        clock_(clock),
        inputs_(inputs),
        lists_(inputs.device_lists != nullptr ? *inputs.device_lists : no_lists()),
        room_(record.room) {
    // The servers area reads what it judges the page by before the first
    // item, once per page.
    if (record_.kind_index() != GroupKindIndex::kConversation) {
      fx().server_page = engine_.server_steps().open_server_page(engine_, session_, record_);
    }
  }

  // take works one item. The cursor moves only to an item that opened: the
  // relay numbers the items, and a number that nothing vouches for (an
  // item of garbage, or one already read, placed far ahead) would otherwise
  // have every later item dropped as read.
  ItemNext take(const relay::GroupStreamItem& item) {
    if (framed_as_commit(item.message) && fx().server_page && fx().server_page->holds_back_commits()) {
      // A commit is judged by the server's state and owed removals as
      // stored: what this page did to them is written first, and the next
      // page starts at the commit, which is not opened here (opening it
      // uses up its key).
      return ItemNext::kStop;
    }
    auto received = group_.process(item.message);
    if (!received) {
      // Garbage, another group's or epoch's item, or a message whose key is
      // spent because it was read before: none of it can open later, and
      // none of it tells where the stream stands. One of a later epoch
      // says that a commit before it never came.
      note_item_ahead(item);
      pass_over(item);
      return ItemNext::kGoOn;
    }
    switch (received->kind) {
      case mls::Received::Kind::kProposal:
        take_proposal(item, *received);
        return ItemNext::kGoOn;
      case mls::Received::Kind::kOwn:
        return take_own(item, *received);
      case mls::Received::Kind::kCommit:
        return take_commit(item, *received);
      case mls::Received::Kind::kApplication:
        take_application(item, *received);
        return ItemNext::kGoOn;
    }
    return ItemNext::kGoOn;
  }

  PageStep finish(bool failed) {
    step_.failed = failed;
    // What was told of a sender and has changed is told again, as it now
    // stands.
    if (fx().stream_told) {
      for (const records::Key32& sender : told_changed_) {
        fx().gathered_events.push_back(told_event(room_, *fx().stream_told, sender));
      }
    }
    return std::move(step_);
  }

 private:
  static const DeviceListMap& no_lists() {
    static const DeviceListMap kNone;
    return kNone;
  }

  GroupEffects& fx() { return step_.effects; }

  // pass_over leaves the cursor where it is and lists the item, so that the
  // catch-up does not work it again.
  void pass_over(const relay::GroupStreamItem& item) { step_.passed_over.push_back(passed_item(item)); }

  // refuse_commit skips a commit that opened for good with one
  // CommitRefused.
  ItemNext refuse_commit(const relay::GroupStreamItem& item) {
    fx().gathered_events.push_back(event::CommitRefused{room_});
    record_.cursor = item.sequence;
    return ItemNext::kStop;
  }

  void take_proposal(const relay::GroupStreamItem& item, const mls::Received& received) {
    const mls::PendingProposal& p = *received.proposal;
    const auto* remove = std::get_if<mls::RemoveProposal>(&p.proposal.value);
    if (remove != nullptr && p.sender.type == mls::SenderType::kMember && remove->removed == p.sender.index) {
      group_.store_proposal(*received.proposal);
      // Leaving is the identity's: when another device of this identity
      // leaves, this one leaves too (pending work posts its proposal),
      // and own-device upkeep, which looks only at active rooms, never
      // brings the other device back.
      if (record_.state == GroupState::kActive && received.sender_leaf) {
        const std::optional<storage::LeafBinding> sender = sender_of(*received.sender_leaf);
        if (sender && sender->identity == session_.identity().keys.identity_key()) {
          record_.state = GroupState::kLeaving;
          fx().gathered_events.push_back(event::RoomChanged{room_});
        }
      }
    }
    record_.cursor = item.sequence;
  }

  // take_own: this device's pending commit is merged when it comes back,
  // and so is any of its kept ones; any other own commit ends the page, an
  // own message goes to the room's server page.
  ItemNext take_own(const relay::GroupStreamItem& item, const mls::Received& received) {
    // A commit given up on is kept for this: a relay that said it held no
    // epoch made by it may have stored it all the same and serve it to
    // every other member, who merge it; not merged here, this device would
    // stay behind in an epoch everyone has left. It lands as the change
    // made, told so by name, after it was told as not made. Of several
    // kept at one epoch (a relay that lied more than once), the first
    // served is the one every member merged, as the relay serves one
    // commit per epoch to all; the others, and a pending one, go with
    // their Welcomes, and only their echoes, passed over, come after.
    const bool pending = received.own_pending_commit && group_.pending_commit() != nullptr;
    const mls::StagedCommit* kept = received.own_kept_commit ? group_.kept_commit(item.message) : nullptr;
    if (received.own_content == mls::ContentType::kCommit && (pending || kept != nullptr)) {
      const mls::StagedCommit& own = pending ? *group_.pending_commit() : *kept;
      // Only a server's rules read who the commit brought in; a
      // conversation's merge walks none of the members' leaves.
      std::vector<Key32> members_before;
      if (fx().server_page) members_before = group_member_identities(group_);
      // Told by name like anyone's commit: it may land long after the
      // operation that made it was answered.
      std::vector<Key32> added = sorted_identities(own.added_members());
      std::vector<Key32> removed = sorted_identities(own.removed_leaves());
      // A kept commit landing drops the pending one: an earlier change's
      // is told as not made, as when another member's commit takes its
      // epoch (the kept ones were told so when given up).
      std::vector<Key32> unmade_added;
      std::vector<Key32> unmade_removed;
      if (!pending && inputs_.tell_replaced_commit && group_.pending_commit() != nullptr) {
        unmade_added = not_made(group_.pending_commit()->added_members(), added);
        unmade_removed = not_made(group_.pending_commit()->removed_leaves(), removed);
      }
      Bytes row = own_welcome_key(room_, group_, item.message);
      std::vector<Bytes> dropped = own_welcome_keys(room_, group_, item.message);
      LeftEpochs left_now = left_epochs();
      keep_left_epoch(left_now, group_);
      if (!(pending ? group_.merge_pending_commit() : group_.merge_kept_commit(item.message))) return ItemNext::kFail;
      fx().left_epochs = std::move(left_now);
      epoch_moved();
      if (!added.empty() || !removed.empty()) {
        fx().gathered_events.push_back(event::GroupMembersChanged{room_, std::move(added), std::move(removed), true});
      }
      if (!unmade_added.empty() || !unmade_removed.empty()) {
        fx().gathered_events.push_back(
            event::GroupMembersChanged{room_, std::move(unmade_added), std::move(unmade_removed), false});
      }
      record_.commit_count = saturating_increment(record_.commit_count);
      if (fx().server_page) fx().own_commit_withheld = fx().server_page->own_commit_merged(group_, members_before);
      record_.cursor = item.sequence;
      fx().own_commit = item.sequence;
      fx().own_commit_landed = item.message;
      fx().own_welcome_row = std::move(row);
      fx().own_welcome_rows_dropped = std::move(dropped);
      fx().gathered_events.push_back(event::RoomChanged{room_});
      return ItemNext::kStop;
    }
    if (received.own_content == mls::ContentType::kCommit) {
      // Neither the pending nor the kept one: an echo of a commit another
      // took the place of, or an old one served again. It cannot be merged.
      pass_over(item);
      return ItemNext::kGoOn;
    }
    if (!take_awaited_echo(item)) {
      // Seen back already (or never sent from here): an own message served
      // again, at whatever number, says nothing of where the stream stands.
      pass_over(item);
      return ItemNext::kGoOn;
    }
    record_.cursor = item.sequence;
    if (fx().server_page) fx().server_page->take_own_message(item.message, item.sequence, clock_);
    return ItemNext::kGoOn;
  }

  // not_made is whom `members` names that `made` does not, sorted.
  template <typename Members>
  static std::vector<Key32> not_made(const Members& members, const std::vector<Key32>& made) {
    std::vector<Key32> ids = sorted_identities(members);
    std::erase_if(ids, [&](const Key32& id) { return std::binary_search(made.begin(), made.end(), id); });
    return ids;
  }

  // take_awaited_echo tells whether item is the first echo of a message
  // this device sealed and noted (own_sent_ns), and lists its note for
  // deletion with the page. A second copy in the same page is not.
  bool take_awaited_echo(const relay::GroupStreamItem& item) {
    std::pair<std::string, Bytes> note{own_sent_ns(room_), own_sent_key(item.message)};
    if (take_note(note)) return true;
    note = {std::string(kOwnSentNs), legacy_own_sent_key(room_, item.message)};
    return take_note(note);
  }

  bool take_note(std::pair<std::string, Bytes>& note) {
    if (std::find(fx().own_echoes.begin(), fx().own_echoes.end(), note) != fx().own_echoes.end()) return false;
    auto value = session_.identity().store->kv_get(note.first, note.second);
    // A note that cannot be read keeps the cursor where it is: the cost is
    // a re-read, never a skipped item.
    if (!value || !value->has_value() || (*value)->empty()) return false;
    fx().own_echoes.push_back(std::move(note));
    return true;
  }

  // take_commit: another member's commit, put first to the servers area's
  // vetting in a room that is not a group conversation, then merged.
  ItemNext take_commit(const relay::GroupStreamItem& item, mls::Received& received) {
    mls::StagedCommit staged = std::move(*received.commit);
    std::optional<CommitSummary> summary;
    if (record_.kind_index() != GroupKindIndex::kConversation) {
      // A server's rules decide who may take whom out of its groups.
      summary = summarise_commit(group_, staged);
      const CommitVerdict verdict = engine_.server_steps().vet_group_commit(engine_, session_, record_, *summary,
                                                                            lists_, inputs_.server_caught_up);
      if (verdict.kind == CommitVerdict::Kind::kRefuse) return refuse_commit(item);
      if (verdict.kind == CommitVerdict::Kind::kHold) {
        fx().waiting_for = WaitAnswer{verdict.identities.value_or(std::vector<Key32>{})};
        step_.outcome = page_outcome(verdict.identities, lists_, inputs_.server_caught_up, step_.lists_needed);
        return ItemNext::kStop;
      }
    }
    std::vector<Key32> added = sorted_identities(staged.added_members());
    for (const auto& [index, leaf] : staged.added_members()) {
      const std::optional<storage::LeafBinding> b = check_leaf_credential(leaf);
      if (b && b->identity == session_.identity().keys.identity_key() && b->device != session_.identity().device_id) {
        fx().own_devices_added.push_back(b->device);
      }
    }
    std::vector<Key32> removed = sorted_identities(staged.removed_leaves());
    // This device's own pending commit of the epoch, an earlier change's,
    // can no longer land once another commit of the epoch is merged.
    std::vector<Key32> unmade_added;
    std::vector<Key32> unmade_removed;
    if (inputs_.tell_replaced_commit && group_.pending_commit() != nullptr) {
      unmade_added = not_made(group_.pending_commit()->added_members(), added);
      unmade_removed = not_made(group_.pending_commit()->removed_leaves(), removed);
    }
    const bool displaces_own = group_.pending_commit() != nullptr || group_.kept_commit() != nullptr;
    std::vector<Bytes> own_rows = own_welcome_keys(room_, group_);
    const bool self_removed = staged.removes_self();
    if (self_removed && record_.state == GroupState::kActive &&
        record_.kind_index() == GroupKindIndex::kConversation) {
      fx().removed_by = committer_identity(group_, staged);
    }
    LeftEpochs left_now = left_epochs();
    keep_left_epoch(left_now, group_);
    if (!group_.merge(std::move(staged))) {
      // Like a commit that does not open: stopping before it would make
      // every later catch-up and post fail on it, so it is skipped.
      return refuse_commit(item);
    }
    fx().left_epochs = std::move(left_now);
    epoch_moved();
    if (displaces_own) fx().own_commit_displaced = true;
    for (Bytes& key : own_rows) fx().own_welcome_rows_dropped.push_back(std::move(key));
    record_.commit_count = saturating_increment(record_.commit_count);
    if (summary && fx().server_page) fx().server_page->commit_merged(*summary);
    if (!added.empty() || !removed.empty()) {
      fx().gathered_events.push_back(event::GroupMembersChanged{room_, std::move(added), std::move(removed), true});
    }
    if (!unmade_added.empty() || !unmade_removed.empty()) {
      fx().gathered_events.push_back(
          event::GroupMembersChanged{room_, std::move(unmade_added), std::move(unmade_removed), false});
    }
    fx().gathered_events.push_back(event::RoomChanged{room_});
    record_.cursor = item.sequence;
    if (self_removed) record_.state = GroupState::kLeft;
    return ItemNext::kStop;
  }

  // take_application: a conversation's message is one of its operations; a
  // message of any other room goes to the room's server page, dropped
  // without one.
  void take_application(const relay::GroupStreamItem& item, const mls::Received& received) {
    record_.cursor = item.sequence;
    if (!received.sender_leaf) return;
    note_sender_generation(received);
    if (received.epoch != group_.epoch() && !still_member(group_, *received.sender_leaf)) return;
    if (std::optional<TailNote> note = decode_tail_note(received.application_data)) {
      note_tail(received, *note);
      return;
    }
    if (record_.kind_index() != GroupKindIndex::kConversation) {
      if (!fx().server_page) return;
      const std::optional<storage::LeafBinding> sender = sender_of(*received.sender_leaf);
      if (sender) fx().server_page->take_message(received.application_data, item.sequence, *sender, clock_);
      return;
    }
    const std::optional<storage::LeafBinding> sender = sender_of(*received.sender_leaf);
    if (!sender) return;
    auto op = records::RoomOp::from_versioned(received.application_data);
    if (!op) return;
    if (check_group_op(*op, room_, sender->identity, sender->device) != GroupOpCheck::kAccept) return;
    const uint64_t now = engine_.now_ms();
    if (op->stamp.wall_ms > saturating_add_ms(now, kGroupOpAheadMs)) {
      // Past this it could only be dropped once released.
      if (op->stamp.wall_ms > saturating_add_ms(now, kHeldLifetimeMs + kGroupOpAheadMs)) return;
      fx().held.emplace_back(item.sequence, std::move(op).value());
    } else {
      raise_clock(clock_, op->stamp);
      fx().room_ops.push_back(std::move(op).value());
    }
  }

  // note_item_ahead counts an item framed for this group at a later epoch
  // in the stretch of the commit not delivered.
  void note_item_ahead(const relay::GroupStreamItem& item) {
    if (inputs_.gaps == nullptr || !group_.active()) return;
    if (!framed_next_epoch(item.message, group_.group_id(), group_.epoch())) return;
    std::vector<StreamGap> evicted;
    note_epoch_ahead(gaps(), group_.epoch(), item.sequence, evicted);
    tell_evicted(evicted);
  }

  // tell_evicted tells at once the stretches the cap took out of the open
  // ones: each joins those told, and its sender is told again with all
  // that is told of it.
  void tell_evicted(const std::vector<StreamGap>& evicted) {
    for (const StreamGap& gap : evicted) {
      StreamGaps* held = told();
      if (held == nullptr) {
        fx().gathered_events.push_back(gap_event(room_, gap));
        continue;
      }
      held->gaps.push_back(gap);
      told_changed(told_sender(gap));
      bound_stretches(*held, nullptr);
    }
  }

  StreamGaps& gaps() {
    if (!fx().stream_gaps) fx().stream_gaps = *inputs_.gaps;
    return *fx().stream_gaps;
  }

  // left_epochs is the room's kept left epochs as the page's merges left
  // them (read from the store once a page; only a merge writes it); a row
  // that does not open is counted and read as none (the next merge writes
  // it anew).
  const LeftEpochs& left_epochs() {
    if (fx().left_epochs) return *fx().left_epochs;
    if (!left_stored_) {
      storage::Store& store = *session_.identity().store;
      LeftEpochs left;
      auto read = store.kv_get(kLeftEpochsNs, room_);
      if (read && *read && !(*read)->empty()) {
        auto decoded = LeftEpochs::from_versioned((*read)->span());
        if (decoded && decoded->senders.size() <= kMaxLeftSenders) {
          left = std::move(decoded).value();
        } else {
          store.note_damage();
        }
      }
      left_stored_ = std::move(left);
    }
    return *left_stored_;
  }

  // told() is null when the room's told stretches are not kept.
  StreamGaps* told() {
    if (inputs_.told == nullptr) return nullptr;
    if (!fx().stream_told) fx().stream_told = *inputs_.told;
    return &*fx().stream_told;
  }

  void told_changed(const records::Key32& sender) {
    if (std::find(told_changed_.begin(), told_changed_.end(), sender) == told_changed_.end()) {
      told_changed_.push_back(sender);
    }
  }

  // epoch_moved drops the stretches of commits not delivered, told or not,
  // that the merge just made leaves behind: the items counted in them were
  // only labelled with a later epoch, and are worked again from the first
  // of them, now that the messages among them open.
  void epoch_moved() {
    if (inputs_.gaps == nullptr) return;
    std::optional<uint64_t> first;
    StreamGaps open = fx().stream_gaps ? *fx().stream_gaps : *inputs_.gaps;
    if (forget_epochs_left(open, group_.epoch(), &first)) fx().stream_gaps = std::move(open);
    if (inputs_.told != nullptr) {
      StreamGaps told_now = fx().stream_told ? *fx().stream_told : *inputs_.told;
      if (forget_epochs_left(told_now, group_.epoch(), &first)) {
        fx().stream_told = std::move(told_now);
        told_changed(records::Key32{});
      }
    }
    if (first) {
      const uint64_t from = *first > 0 ? *first - 1 : 0;
      if (!step_.reread_from || from < *step_.reread_from) step_.reread_from = from;
    }
  }

  // note_sender_generation keeps what the message's generation shows of
  // the sender's messages not delivered here, whoever the sender and
  // whatever the message holds: the generation is spent either way. One
  // that fills a stretch told already has it told again.
  void note_sender_generation(const mls::Received& received) {
    if (inputs_.gaps == nullptr) return;
    const uint64_t epoch = received.epoch;
    const uint32_t leaf = received.sender;
    const uint32_t generation = received.generation;
    // A merged stretch may hold a stretch of the other row whole: the
    // generation is the innermost one's.
    const StreamGaps& open = fx().stream_gaps ? *fx().stream_gaps : *inputs_.gaps;
    const std::optional<uint32_t> open_width = stretch_width(open, epoch, leaf, generation);
    const std::optional<uint32_t> told_width =
        inputs_.told == nullptr
            ? std::nullopt
            : stretch_width(fx().stream_told ? *fx().stream_told : *inputs_.told, epoch, leaf, generation);
    const bool in_told = told_width && (!open_width || *told_width < *open_width);
    const bool in_open = open_width && !in_told;
    if (!in_open && !in_told && generation <= received.unseen_from) return;
    const std::optional<storage::LeafBinding> sender = sender_of(*received.sender_leaf);
    if (!sender) return;
    if (in_told) {
      fill_generation(*told(), epoch, leaf, generation);
      told_changed(sender->identity);
      return;
    }
    std::vector<StreamGap> evicted;
    note_generation(gaps(), epoch, leaf, generation, received.unseen_from, sender->identity, evicted);
    tell_evicted(evicted);
  }

  // note_tail takes in a sender's tail note: what it says the relay took
  // from it in the epoch before, past what opened here from the same
  // member's leaf then, is kept as a stretch of that sender.
  void note_tail(const mls::Received& received, const TailNote& note) {
    // A sender seals its note as its first message of the epoch, so one
    // note per sender and epoch counts, whatever else it seals.
    if (inputs_.gaps == nullptr || note.epoch >= received.epoch || received.generation != 0) return;
    const std::optional<storage::LeafBinding> sender = sender_of(*received.sender_leaf);
    if (!sender) return;
    // The epoch MLS still keeps is judged by its keys; one further back by
    // what this device kept of it as it left it.
    std::optional<uint32_t> opened = group_.past_next_generation(note.epoch, received.sender, *received.sender_leaf);
    if (!opened && note.epoch + 1 < group_.epoch()) {
      opened = left_next_generation(left_epochs(), note.epoch, received.sender, *received.sender_leaf);
    }
    if (!opened) return;
    uint32_t from = *opened;
    auto past_stretches = [&](const StreamGaps& held) {
      for (const StreamGap& g : held.gaps) {
        if (g.epoch == note.epoch && g.leaf == received.sender) from = std::max(from, g.end);
      }
    };
    past_stretches(fx().stream_gaps ? *fx().stream_gaps : *inputs_.gaps);
    if (inputs_.told != nullptr) past_stretches(fx().stream_told ? *fx().stream_told : *inputs_.told);
    if (note.next <= from) return;
    // Past the ratchet's forward distance nothing of the sender could open
    // here, so a note claims no more than that.
    const uint32_t end = note.next - from > group_.config().ratchet.max_forward_distance
                             ? from + group_.config().ratchet.max_forward_distance
                             : note.next;
    if (end <= from) return;
    StreamGaps& open = gaps();
    open.gaps.push_back(StreamGap{note.epoch, received.sender, from, end, end - from, sender->identity});
    std::vector<StreamGap> evicted;
    bound_stretches(open, &evicted);
    tell_evicted(evicted);
  }

  // sender_of checks a sender's credential. A page usually holds many
  // messages of few senders; each sender's credential is verified once per
  // page.
  std::optional<storage::LeafBinding> sender_of(const mls::LeafNode& leaf) {
    Bytes key{static_cast<uint8_t>(leaf.credential.type >> 8), static_cast<uint8_t>(leaf.credential.type)};
    key.insert(key.end(), leaf.signature_key.begin(), leaf.signature_key.end());
    key.insert(key.end(), leaf.credential.identity.begin(), leaf.credential.identity.end());
    auto it = checked_.find(key);
    if (it == checked_.end()) it = checked_.emplace(std::move(key), check_leaf_credential(leaf)).first;
    return it->second;
  }

  Engine& engine_;
  UnlockedSession& session_;
  mls::Group& group_;
  GroupRecord& record_;
  records::HlcState& clock_;
  const PageStepInputs& inputs_;
  const DeviceListMap& lists_;
  const records::Id16 room_;
  PageStep step_;
  std::map<Bytes, std::optional<storage::LeafBinding>> checked_;
  std::vector<records::Key32> told_changed_;
  std::optional<LeftEpochs> left_stored_;
};

}  // namespace

GroupOpCheck check_group_op(const records::RoomOp& op, const records::Id16& room, const records::Key32& identity,
                            const records::Id16& device) {
  if (op.author != identity) return GroupOpCheck::kAuthor;
  if (op.stamp.device != device) return GroupOpCheck::kDevice;
  if (op.room != room) return GroupOpCheck::kRoom;
  if (!rooms::check_op_limits(op)) return GroupOpCheck::kSize;
  return GroupOpCheck::kAccept;
}

Result<void, records::EngineError> await_own_echo(storage::Store& store, storage::WriteBatch& batch,
                                                  const records::Id16& room, ByteView message, uint64_t now_ms) {
  const std::string ns = own_sent_ns(room);
  auto listed = store.kv_list(ns);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  // The room's notes, oldest first, so that the cap drops those whose echo
  // is least likely still to come.
  std::vector<std::pair<uint64_t, Bytes>> notes;
  for (const storage::KvEntry& e : *listed) {
    if (e.value.empty()) continue;
    notes.emplace_back(read_u64be(e.value.span()), Bytes(e.key.span().begin(), e.key.span().end()));
  }
  if (notes.size() >= kMaxOwnSentPerRoom) {
    std::sort(notes.begin(), notes.end());
    for (size_t i = 0; i + kMaxOwnSentPerRoom <= notes.size(); ++i) batch.add_delete(ns, notes[i].second);
  }
  Bytes value;
  for (int i = 7; i >= 0; --i) value.push_back(static_cast<uint8_t>(now_ms >> (8 * i)));
  batch.add_put(ns, own_sent_key(message), value);
  return Ok();
}

std::string own_sent_ns(const records::Id16& room) {
  std::string ns(kOwnSentNs);
  ns.push_back('/');
  records::fmt_hex16(room, ns);
  return ns;
}

PassedItem passed_item(const relay::GroupStreamItem& item) {
  return PassedItem{item.sequence, crypto::blake3(item.message)};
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
  GroupPage page(engine, session, group, record, clock, inputs);
  for (const relay::GroupStreamItem& item : items) {
    const ItemNext next = page.take(item);
    if (next != ItemNext::kGoOn) return page.finish(next == ItemNext::kFail);
  }
  return page.finish(false);
}

namespace {

// end_ask_told_unmade deletes, in `batch`, the room's GroupAsk of a change
// killed on the way whose pending commit the page's merge dropped and told
// as not made in `events`: the next upkeep would tell it again
// (settle_interrupted_change). A row that does not read is left to it. A
// change running now owns the row: ended here, a kill before that change
// stores anything would leave it untold (GroupEffects::change_running).
void end_ask_told_unmade(storage::Store& store, const records::Id16& room, const std::vector<EngineEvent>& events,
                         storage::WriteBatch& batch) {
  const bool unmade = std::any_of(events.begin(), events.end(), [&](const EngineEvent& e) {
    const auto* changed = std::get_if<event::GroupMembersChanged>(&e);
    return changed != nullptr && changed->room == room && !changed->made;
  });
  if (!unmade) return;
  auto got = store.kv_get(kGroupAsksNs, room);
  if (!got || !*got) return;
  auto ask = GroupAsk::from_versioned((*got)->span());
  if (!ask || ask->identities.empty()) return;
  for (const EngineEvent& e : events) {
    const auto* changed = std::get_if<event::GroupMembersChanged>(&e);
    if (changed == nullptr || changed->room != room || changed->made) continue;
    const std::vector<records::Key32>& side = ask->adds ? changed->added : changed->removed;
    const bool all = std::all_of(ask->identities.begin(), ask->identities.end(), [&](const records::Key32& who) {
      return std::find(side.begin(), side.end(), who) != side.end();
    });
    if (all) {
      batch.add_delete(kGroupAsksNs, room);
      return;
    }
  }
}

}  // namespace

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
    if (effects.removed_by && *effects.removed_by != session.identity().keys.identity_key()) {
      put_group_removal(record.room, GroupRemoval{*effects.removed_by, engine.now_ms()}, batch);
    } else {
      forget_group_removal(record.room, batch);
    }
  } else if (!group.save(*context.storage)) {
    return Err(EngineError::crypto());
  }
  // The posts the server page passes on are stored and shown like the
  // room's own operations.
  std::vector<records::RoomOp> room_ops = effects.room_ops;
  std::vector<std::pair<uint64_t, records::RoomOp>> held_ops = effects.held;
  std::vector<EngineEvent> page_events;
  if (effects.server_page) {
    ORV_TRY(effects.server_page->write(engine, session, *context.storage, batch, room_ops, held_ops, page_events));
  }
  ORV_TRY(save_mls_state(engine, context, batch));
  put_group_record(record, batch);
  if (effects.stream_scan) batch.add_put(kStreamScanNs, record.room, *effects.stream_scan);
  if (effects.stream_gaps) {
    batch.add_put(kStreamGapsNs, record.room,
                  effects.stream_gaps->gaps.empty() ? Bytes{} : effects.stream_gaps->to_versioned());
  }
  if (effects.left_epochs) {
    // A removed device keeps nothing of the group's epochs either.
    const bool keep = group.active() && !effects.left_epochs->senders.empty();
    batch.add_put(kLeftEpochsNs, record.room, keep ? effects.left_epochs->to_versioned() : Bytes{});
  }
  if (effects.stream_told) {
    batch.add_put(kStreamToldNs, record.room,
                  effects.stream_told->gaps.empty() ? Bytes{} : effects.stream_told->to_versioned());
  }
  put_hlc(batch, clock);
  // Each echo moves the cursor once: written with the cursor it moved.
  for (const auto& [ns, key] : effects.own_echoes) batch.add_delete(ns, key);
  // Call signals are handed to the calls area once the pass is written;
  // they are never stored.
  for (const records::RoomOp& op : room_ops) {
    if (!op.is_call_signal()) storage::batch_op(batch, op);
  }

  if (!held_ops.empty()) {
    // The room's held positions, old and new; past the cap the lowest go.
    auto listed = store.kv_list(kHeldNs);
    if (!listed) return Err(storage::store_engine_error(listed.error()));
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
  if (effects.own_commit) {
    ORV_TRY(release_pending_to_outbox(session, record, *effects.own_commit, batch, effects.own_commit_withheld,
                                      effects.own_welcome_row));
  } else if (effects.own_commit_displaced) {
    batch.add_put(kPendingWelcomeNs, record.room, Bytes{});
  }
  drop_welcome_rows(record.room, effects.own_welcome_rows_dropped, batch);
  if (!effects.change_running) end_ask_told_unmade(store, record.room, effects.gathered_events, batch);
  if (!effects.own_devices_added.empty() && group.active()) {
    const Bytes authenticator = group.epoch_authenticator();
    for (const records::Id16& device : effects.own_devices_added) {
      note_own_device_added_in(store, batch, record.room, device, group.epoch(), authenticator);
    }
  }

  auto committed = store.commit_batch(batch);
  if (!committed) return Err(EngineError::storage());
  std::vector<EngineEvent> events = effects.gathered_events;
  append_events(events, std::move(page_events));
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
      append_events(events, engine.call_steps().receive_call_signal(engine, session, op));
      continue;
    }
    const bool is_new = stored < committed->size() && (*committed)[stored];
    ++stored;
    ORV_TRY(op_event(session, folds, op, is_new, events));
  }
  if (effects.server_page) append_events(events, effects.server_page->settle(engine, session));
  return events;
}

Result<void, records::EngineError> release_held_group_messages(Engine& engine, UnlockedSession& session,
                                                               const records::Id16& room,
                                                               std::vector<EngineEvent>& events) {
  storage::Store& store = *session.identity().store;
  // Nothing written since a listing that found nothing held for the room:
  // nothing is held for it now either.
  GroupReadMemory& memory = group_read_memory(session);
  auto mark = store.change_mark();
  if (mark && memory.store == &store && memory.held_at && *memory.held_at == *mark &&
      !memory.held_rooms.contains(room)) {
    return Ok();
  }
  memory.held_at.reset();
  memory.held_rooms.clear();
  size_t unopened = 0;
  std::vector<storage::Index> unopened_rows;
  auto listed = store.kv_list(kHeldNs, &unopened, &unopened_rows);
  if (!listed) return Err(storage::store_engine_error(listed.error()));
  // A held row that does not open names no message to release: counted
  // here, once, and dropped. The memory below waits for a read that met
  // none, since the drop moved the store's mark.
  for (const storage::Index& row : unopened_rows) (void)store.kv_drop_damaged(kHeldNs, row);
  if (mark && unopened == 0) {
    for (const storage::KvEntry& e : *listed) {
      records::Id16 held_room{};
      if (e.key.size() < held_room.size()) continue;
      std::copy_n(e.key.span().begin(), held_room.size(), held_room.begin());
      memory.held_rooms.insert(held_room);
    }
    memory.store = &store;
    memory.held_at = *mark;
  }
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
      // A row that opens but holds no held message is damaged: it is
      // counted and removed like a spent one, and the rest are released.
      if (decoded) {
        entry.held = std::move(decoded).value();
      } else {
        store.note_damage();
      }
    }
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Ok();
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
      append_events(events, engine.call_steps().receive_call_signal(engine, session, *op));
      continue;
    }
    const bool is_new = stored < committed->size() && (*committed)[stored];
    ++stored;
    ORV_TRY(op_event(session, folds, *op, is_new, events));
  }
  return Ok();
}

}  // namespace orv::engine
