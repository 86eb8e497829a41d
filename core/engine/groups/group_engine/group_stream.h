// A group's stream from the relay, page by page: what each item means for
// this device (handle_group_commit, which writes nothing), the page's
// effects written in one transaction (persist_group_effects), and room
// operations stamped too far ahead, held in kv "mls-held" until their time
// comes (release_held_group_messages), and the messages this device sealed
// whose echo it waits for, in kv "mls-own-sent" (await_own_echo).
//
// Functions here run with the engine's session lock held by their caller.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/seams/commit_vetting.h"
#include "core/engine/hub/seams/seams.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/records/group.h"
#include "core/records/room_op.h"
#include "core/relay/records_groups.h"
#include "core/storage/store.h"

namespace orv::engine {

class RoomFoldCache;

inline constexpr std::string_view kHeldNs = "mls-held";
// An op is applied once its stamp is at most this far ahead of the clock.
inline constexpr uint64_t kGroupOpAheadMs = 300'000;
// A held op is dropped once it has been held this long.
inline constexpr uint64_t kHeldLifetimeMs = 86'400'000;
// At most this many ops are held per room; the oldest positions go first.
inline constexpr size_t kMaxHeldPerRoom = 1'000;

// HeldOp, the value of kv "mls-held"[room | position u64be] (versioned):
//   received_ms u64 | op RoomOp
struct HeldOp {
  uint64_t received_ms = 0;
  records::RoomOp op;
  ORV_FIELDS(received_ms, op);
  ORV_RECORD(HeldOp);
};

// The stream's read position is the relay's number, so it is worked
// ahead of what two reads agreed on. kv "mls-scan"[room] keeps what this
// device worked past the last agreed position, one span per page worked,
// oldest first; the record's cursor is where the last span ends (the next
// read), and the first span starts at the agreed position.
inline constexpr std::string_view kStreamScanNs = "mls-scan";
// At most this many spans wait for a second read; past it a catch-up
// confirms before it reads on.
inline constexpr size_t kMaxStreamSpans = 64;

// StreamSpan: one page as it was worked: the items after position `after`
// up to and including position `last`, whose positions and bytes, in page
// order, hash to `digest` (stream_span_digest). Compact:
//   after u64 | last u64 | digest [32]
struct StreamSpan {
  uint64_t after = 0;
  uint64_t last = 0;
  std::array<uint8_t, 32> digest{};
  ORV_FIELDS(after, last, digest);
  ORV_CODEC(StreamSpan);
};

// StreamScan, the value of kv "mls-scan"[room] (versioned):
//   spans seq StreamSpan
// Contiguous: each span starts where the one before it ends. None stored:
// everything up to the record's cursor is agreed.
struct StreamScan {
  std::vector<StreamSpan> spans;
  ORV_FIELDS(spans);
  ORV_RECORD(StreamScan);
};

// A sender's messages are numbered by its generation within each epoch,
// which the relay can neither see nor forge: a message that opens at a
// generation past the next one this device expected from that sender shows
// that the ones between were sent and not delivered. kv "mls-gaps"[room]
// keeps such stretches until they are filled or told.
inline constexpr std::string_view kStreamGapsNs = "mls-gaps";
// At most this many stretches wait per room; past it two of one sender
// become one, or one is told at once (bound_stretches).
inline constexpr size_t kMaxStreamGaps = 64;

// StreamGap: the generations [first, end) of the sender at `leaf` in
// `epoch`, `missing` of which have not opened here; `sender` is the
// identity the leaf's credential named. Compact:
//   epoch u64 | leaf u32 | first u32 | end u32 | missing u32 | sender [32]
struct StreamGap {
  uint64_t epoch = 0;
  uint32_t leaf = 0;
  uint32_t first = 0;
  uint32_t end = 0;
  uint32_t missing = 0;
  records::Key32 sender{};
  ORV_FIELDS(epoch, leaf, first, end, missing, sender);
  ORV_CODEC(StreamGap);
};

// StreamGaps, the value of kv "mls-gaps"[room] (versioned):
//   gaps seq StreamGap
// Oldest first. None stored: no stretch is open.
struct StreamGaps {
  std::vector<StreamGap> gaps;
  ORV_FIELDS(gaps);
  ORV_RECORD(StreamGaps);
};

// Stretches already told wait in kv "mls-gaps-told"[room] (a StreamGaps
// value, oldest first, at most kMaxStreamGaps, bound_stretches), so that
// messages of theirs that come later, or a commit that shows the
// later-epoch items counted to be junk or messages, can correct what was
// told.
inline constexpr std::string_view kStreamToldNs = "mls-gaps-told";

// fill_generation takes in that generation `generation` of the sender at
// `leaf` in `epoch` opened: the innermost stretch of `gaps` holding it, if
// any, has one fewer missing, and goes once none is. True when `gaps`
// changed.
bool fill_generation(StreamGaps& gaps, uint64_t epoch, uint32_t leaf, uint32_t generation);

// note_generation takes in that a message of the sender at `leaf` in
// `epoch`, named `sender`, opened at `generation` where `unseen_from` was
// the next generation expected of it (mls::Received): a generation inside
// a stretch fills it (a stretch left with nothing missing goes), a jump
// past the stretches of the sender opens one. True when `gaps` changed.
// Past kMaxStreamGaps the stretches are bound (bound_stretches, what
// leaves `gaps` appended to `evicted`).
bool note_generation(StreamGaps& gaps, uint64_t epoch, uint32_t leaf, uint32_t generation, uint32_t unseen_from,
                     const records::Key32& sender, std::vector<StreamGap>& evicted);

// evict_stretch takes out of `gaps` (not empty) the oldest stretch of the
// sender (told_sender) holding the most, and answers it: a sender's
// stretches, however many it makes, push out only its own.
StreamGap evict_stretch(StreamGaps& gaps);

// bound_stretches brings `gaps` down to kMaxStreamGaps. While two
// stretches of one leaf and epoch follow each other (nothing of theirs
// starts between them), the pair of the sender holding the most becomes
// one covering both, missing the sum: nothing is lost, since a generation
// between them opened already and MLS never opens it again, so what comes
// later still corrects the count exactly. Only with no such pair (every
// stretch its own leaf and epoch, one per sender and commit) a stretch is
// taken out (evict_stretch) and appended to `evicted` when given. Taken
// out of the open ones, it is told at once with those told; taken out of
// those told, what was told of its sender stands, but its messages served
// later no longer take it back, and the next count told of that sender
// leaves it out.
void bound_stretches(StreamGaps& gaps, std::vector<StreamGap>* evicted);

// A sender's generations start again at each epoch, so the relay keeping
// back a sender's last messages before a commit leaves no jump for any
// later message to show. So a device whose messages the relay took in an
// epoch it has since left sends a tail note: an application message of its
// own, its first of the epoch it is in, that says where its messages of
// that earlier epoch end. It goes from the device's group pass once the
// commit is merged, or ahead of its next post, whichever comes first, so a
// member that never posts again still sends it. A member that has not
// opened them all keeps the rest as a stretch of that sender. Every plaintext
// sealed to a group before is a versioned record, first byte 0x01, whose
// readers refuse any other first byte, so a reader that knows no tail note
// passes it over like any message it cannot read. Plaintext:
//   kTailNoteTag | 0x01 | epoch u64 | next u32
inline constexpr uint8_t kTailNoteTag = 0x7E;
// TailNote: an epoch before the note's own (the one just before, or one
// further back when its sender was away across several commits), and the
// generation after the sender's last message in it that the relay took.
// It speaks only for its sender's own leaf, with the same credential and
// key in both epochs, and only as the sender's first message of its epoch
// (generation 0): one note a sender and epoch, and MLS opens each
// generation once. It claims no more generations than the ratchet's
// forward distance past those opened here, and nothing past a stretch of
// that sender and epoch already kept or told. An epoch further back than
// MLS keeps is judged by kv "mls-left-epochs" (LeftEpochs).
struct TailNote {
  uint64_t epoch = 0;
  uint32_t next = 0;
  ORV_FIELDS(epoch, next);
  ORV_CODEC(TailNote);
};
Bytes encode_tail_note(const TailNote& note);
// decode_tail_note: none unless the plaintext is a whole tail note.
std::optional<TailNote> decode_tail_note(ByteView plaintext);

// kv "mls-own-tail"[room]: where this device's own messages to the room's
// group stand, and the tail note it sealed and the relay has not taken.
inline constexpr std::string_view kOwnTailNs = "mls-own-tail";
// OwnTail, its value (versioned):
//   epoch u64 | next u32 | note_epoch u64 | note bytes
// epoch and next: the epoch of this device's last post the relay took, and
// the generation after the highest of its posts the relay took in that
// epoch (0: no note is owed, as none was taken or the relay took the note
// that told them); note: the tail note sealed in note_epoch (empty: none
// waits).
struct OwnTail {
  uint64_t epoch = 0;
  uint32_t next = 0;
  uint64_t note_epoch = 0;
  Bytes note;
  ORV_FIELDS(epoch, next, note_epoch, note);
  ORV_RECORD(OwnTail);
};

// seal_tail_note is called before a post is sealed to room's `group`, and
// by the catch-up once a commit took the group past an epoch in which the
// relay took posts of this device's (send_owed_tail_note): when the
// group's next application message of this device is its first of the
// epoch and the relay took posts of its in an earlier epoch that no note
// has told yet, the tail note is sealed first (the group's ratchet moves
// past it) and kept in `batch`, with its own echo awaited, to be sent ahead
// of the post. True when a note was sealed. A row that does not read counts
// as none. Crypto when sealing fails.
Result<bool, records::EngineError> seal_tail_note(storage::Store& store, storage::WriteBatch& batch,
                                                  mls::Group& group, const crypto::Ed25519KeyPair& signer,
                                                  const records::Id16& room, uint64_t now_ms);
// tail_note_to_send is the tail note sealed in `epoch` that the relay has
// not taken yet, if any.
std::optional<Bytes> tail_note_to_send(storage::Store& store, const records::Id16& room, uint64_t epoch);
// note_tail_note_taken is called once the relay took the tail note sealed
// in `epoch`: nothing more is owed of the epoch it speaks for, so neither a
// later pass nor a post sends it again. A row holding no note of `epoch` is
// left as it is. Storage when the row cannot be written.
Result<void, records::EngineError> note_tail_note_taken(storage::Store& store, const records::Id16& room,
                                                        uint64_t epoch);
// TailOwed: what a pass does for room's tail note: nothing (kNone), seal
// one in the group's epoch (kSeal), or send the one sealed in it (kSend).
enum class TailOwed { kNone, kSeal, kSend };
// tail_owed tells, from the row alone and for a group at `epoch`, what is
// owed: a note once a commit took the group past the epoch of posts the
// relay took and no note has told them. One read, no write.
TailOwed tail_owed(storage::Store& store, const records::Id16& room, uint64_t epoch);
// forget_owed_tail marks the row as owing nothing (a note can no longer
// be generation 0 of the group's epoch), so that the passes stop looking.
void forget_owed_tail(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room);
// note_own_post_taken is called once the relay took a post sealed in
// room's group at `epoch` under this device's `generation`, and the note
// ahead of it: the row keeps the epoch and the generation after the
// highest taken in it. Only what was taken counts: a later post sealed but
// not taken (answered as failed, to be sent again, maybe sealed anew in a
// later epoch) would have the next epoch's note claim a message nobody
// will ever be served.
Result<void, records::EngineError> note_own_post_taken(storage::Store& store, const records::Id16& room,
                                                       uint64_t epoch, uint32_t generation);
// add_own_post_taken adds to `batch` what note_own_post_taken writes, for a
// caller that commits it with the write that ends the post's row.
void add_own_post_taken(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room, uint64_t epoch,
                        uint32_t generation);

// MLS keeps the keys of one past epoch, so a tail note that names an epoch
// further back (its sender was away across two commits, or the relay
// served the note after a later commit) is judged by what this device
// kept of each epoch as it left it: kv "mls-left-epochs"[room] holds, for
// the last kKeptLeftEpochs epochs left, each other member's leaf, with the
// generation after the highest of its application messages opened here (0
// when the relay kept every one of them from this device) and the digest
// of the leaf's credential and signature key (a note speaks only for its
// sender's own leaf). It is written with the
// merge that leaves the epoch, and the epoch MLS still keeps is written
// again, as late messages left it, by the merge that lets its keys go.
inline constexpr std::string_view kLeftEpochsNs = "mls-left-epochs";
inline constexpr uint64_t kKeptLeftEpochs = 16;
// At most this many senders are kept in all; past it the oldest epochs go
// first, and a leaf left out is one whose note is not judged.
inline constexpr size_t kMaxLeftSenders = 1'024;

// LeftSender: the sender at `leaf` in the left `epoch`, whose leaf node's
// credential and signature key hash to `key` (left_leaf_key), and the
// generation after its highest application message opened here (0:
// none). Compact:
//   epoch u64 | leaf u32 | next u32 | key [32]
struct LeftSender {
  uint64_t epoch = 0;
  uint32_t leaf = 0;
  uint32_t next = 0;
  std::array<uint8_t, 32> key{};
  ORV_FIELDS(epoch, leaf, next, key);
  ORV_CODEC(LeftSender);
};

// LeftEpochs, the value of kv "mls-left-epochs"[room] (versioned):
//   senders seq LeftSender
// Sorted by epoch, then leaf. None stored: no epoch kept.
struct LeftEpochs {
  std::vector<LeftSender> senders;
  ORV_FIELDS(senders);
  ORV_RECORD(LeftEpochs);
};

// left_leaf_key hashes what makes a leaf the same member's device leaf
// across epochs: its credential and its signature key.
std::array<uint8_t, 32> left_leaf_key(const mls::LeafNode& leaf);

// keep_left_epoch is called just before `group` merges a commit: the
// senders of its epoch, and again those of the past epoch whose keys the
// merge lets go, replace what `left` held of those epochs; epochs older
// than kKeptLeftEpochs before the next one go, and the oldest past
// kMaxLeftSenders.
void keep_left_epoch(LeftEpochs& left, const mls::Group& group);

// left_next_generation is, for a kept left epoch, the generation after the
// highest application message opened here of the sender at `leaf`, when
// the leaf held then the same credential and signature key as `as`; none
// otherwise (an epoch not kept, a leaf empty then or left out, another
// member's leaf).
std::optional<uint32_t> left_next_generation(const LeftEpochs& left, uint64_t epoch, uint32_t leaf,
                                             const mls::LeafNode& as);

// A commit the relay keeps from this device leaves it in an epoch the
// others have left: their later messages, and their next commit, are
// framed, in the clear, for this group at the epoch after it, and none of
// them opens here. Such items (a label further ahead is not counted: no
// epoch reached next could take it back) are kept as a stretch of their own, at the group's epoch and this leaf
// (never a member's), counted in `missing` (first 0, end the count), the
// sender unknown: its bytes hold the stream position of the first item
// counted (big-endian in the first eight, the rest zero). Anyone who can
// post to the stream can frame junk that way, so the count is only what
// the labels say: the merge of a commit leading past that epoch takes the
// stretch back, told or not, and has the items from that position worked
// again, when the messages among them open and the junk is passed over.
inline constexpr uint32_t kWithheldCommitLeaf = UINT32_MAX;

// note_epoch_ahead takes in that an item at stream position `position`
// framed for this group at the epoch after the group's `epoch` did not
// open: its stretch counts one more. Past kMaxStreamGaps the stretches are
// bound (bound_stretches, what leaves `gaps` appended to `evicted`).
void note_epoch_ahead(StreamGaps& gaps, uint64_t epoch, uint64_t position, std::vector<StreamGap>& evicted);

// forget_epochs_left drops the withheld-commit stretches of epochs before
// `epoch`, which a merged commit has left; `first_position`, when given,
// is lowered to the first position any of them counted. True when `gaps`
// changed.
bool forget_epochs_left(StreamGaps& gaps, uint64_t epoch, std::optional<uint64_t>* first_position = nullptr);

// told_sender is whom a stretch is told of: its sender, or nobody named
// (all zero) for a withheld-commit stretch.
records::Key32 told_sender(const StreamGap& gap);

// gap_event is how a stretch still missing is told in room, alone.
EngineEvent gap_event(const records::Id16& room, const StreamGap& gap);

// told_event tells, for `sender` in room, how many messages of the
// stretches `told` holds of it have still not reached this device (0: all
// that was told of it came, or proved to be no message).
EngineEvent told_event(const records::Id16& room, const StreamGaps& told, const records::Key32& sender);

// stream_span_digest hashes the position and the BLAKE3 of the bytes of
// each item of `items` (sorted by position) at or below `last`, in order.
std::array<uint8_t, 32> stream_span_digest(const std::vector<relay::GroupStreamItem>& items, uint64_t last);

// own_sent_ns(room): kv "mls-own-sent/" + the room id in lower-case hex,
// keyed by the BLAKE3 of the message, value sent_ms u64be: a message (no
// commit) this device sealed to the room's group and has not yet seen come
// back in the group's stream. This device's own items are recognised from
// their sender data, never opened, so a replay of one could not otherwise
// be told from its first echo. Each room has a namespace of its own, so a
// send lists its own room's notes, not every room's. Notes kept earlier in
// the one namespace kOwnSentNs, keyed room | BLAKE3, still count once.
inline constexpr std::string_view kOwnSentNs = "mls-own-sent";
std::string own_sent_ns(const records::Id16& room);
// At most this many are kept per room; past it the oldest go, and their
// echo, if it ever comes, moves nothing.
inline constexpr size_t kMaxOwnSentPerRoom = 256;

// await_own_echo notes in `batch` that `message`, just sealed to room's
// group, is to come back in the group's stream; only that item then moves
// the read position, once. It belongs in the batch that stores the group
// state after sealing, before the relay sees the message, so that the echo
// cannot come before the note. Past kMaxOwnSentPerRoom of the room's notes
// the oldest are deleted in the same batch. Storage when the notes cannot
// be read (nothing is added then).
Result<void, records::EngineError> await_own_echo(storage::Store& store, storage::WriteBatch& batch,
                                                  const records::Id16& room, ByteView message, uint64_t now_ms);

// GroupOpCheck: accept, or the first check that failed.
enum class GroupOpCheck { kAccept = 0, kAuthor = 1, kDevice = 2, kRoom = 3, kSize = 4 };
// check_group_op checks a received group op against its sender (the author
// and the stamp's device), its room, and the operation caps every path
// shares (rooms::check_op_limits).
GroupOpCheck check_group_op(const records::RoomOp& op, const records::Id16& room, const records::Key32& identity,
                            const records::Id16& device);

// WaitAnswer: the commit policy cannot decide yet (a server's rooms only).
struct WaitAnswer {
  std::vector<records::Key32> identities;
};

// GroupEffects: what a page of the stream causes.
struct GroupEffects {
  // own_commit: set when this device's own pending commit, or one of its
  // kept ones, came back and was merged; the position its Welcome tells
  // newcomers to read from (the catch-up lowers it to where this device's
  // reads agree).
  std::optional<uint64_t> own_commit;
  // own_commit_withheld: those the merged own commit added whose Welcome is
  // not to go out (the server's state no longer lets them in).
  std::vector<records::Key32> own_commit_withheld;
  // own_commit_displaced: another member's commit merged in place of this
  // device's pending or kept commits, whose Welcomes (kv "mls-pending") can
  // then never go out and are emptied with the page.
  bool own_commit_displaced = false;
  // own_commit_landed: the MLSMessage of the own commit merged (with
  // own_commit), and own_welcome_row the kv "mls-pending" key of its
  // Welcome (own_welcome_key).
  Bytes own_commit_landed;
  Bytes own_welcome_row;
  // own_welcome_rows_dropped: the kv "mls-pending" keys of the own commits
  // the page's merge dropped (pending and kept), emptied with the page.
  std::vector<Bytes> own_welcome_rows_dropped;
  // change_running: the page was read by one of this device's own changes
  // (commit_group_change), so the room's GroupAsk is that change's, ended
  // and told by it, never by the page.
  bool change_running = false;
  std::vector<records::RoomOp> room_ops;
  std::vector<std::pair<uint64_t, records::RoomOp>> held;
  std::vector<EngineEvent> gathered_events;
  std::optional<WaitAnswer> waiting_for;
  // own_devices_added: the other devices of this identity that the merged
  // commit added, whose join notes are judged against its epoch
  // (own_joins.h).
  std::vector<records::Id16> own_devices_added;
  // own_echoes: the notes (namespace, key) of this device's messages that
  // came back, deleted as the page is written.
  std::vector<std::pair<std::string, Bytes>> own_echoes;
  // removed_by: the member whose commit took this identity out of a group
  // conversation it had not asked to leave, kept as the room's removal
  // note (group_membership.h).
  std::optional<records::Key32> removed_by;
  // stream_scan: the room's kv "mls-scan" value, written with the record
  // whose cursor it goes with (none: left as stored).
  std::optional<Bytes> stream_scan;
  // stream_gaps: the room's stretches as the page left them, written with
  // it (none: the page changed none).
  std::optional<StreamGaps> stream_gaps;
  // stream_told: the room's stretches told, as the page left them (none:
  // the page changed none); what changed is told in gathered_events.
  std::optional<StreamGaps> stream_told;
  // left_epochs: the room's kv "mls-left-epochs" value as the page's merges
  // left it, written with them (none: no merge).
  std::optional<LeftEpochs> left_epochs;
  // server_page: what the page did for the room's server, which takes the
  // messages of a room that is not a group conversation (none for a
  // conversation, and when the servers area takes nothing from the room).
  std::unique_ptr<ServerPage> server_page;
};

// PassedItem: a stream item that did not open here, named by its position
// and the hash of its bytes (another item may come at that position later).
struct PassedItem {
  uint64_t sequence = 0;
  std::array<uint8_t, 32> digest{};
  auto operator<=>(const PassedItem&) const = default;
};
PassedItem passed_item(const relay::GroupStreamItem& item);

// handle_group_commit works the items in order on the group, updating the
// record (commit_count, cursor, state) and the clock. What an item is, a
// commit included, is read from its own MLS framing; the relay's commit
// label and epoch are not looked at. It stops after the first commit it
// handles, and before an item framed as a commit while the room's server
// page holds commits back. The cursor moves only to items that opened: one
// that does not (garbage, another group or epoch, a message already read,
// this device's own commit when it is neither the pending nor a kept one,
// its own message when it is not one of its notes waits for) is passed over
// without an event and listed in PageStep::passed_over, and the cursor
// moves past it only with a later item that opens. A commit that opens but
// the policy refuses, or whose merge fails, is skipped for good with one
// CommitRefused; only a failed merge of this device's pending commit stops
// with the flag set and the cursor before it.
std::pair<GroupEffects, bool> handle_group_commit(Engine& engine, UnlockedSession& session, mls::Group& group,
                                                  GroupRecord& record,
                                                  const std::vector<relay::GroupStreamItem>& items,
                                                  records::HlcState& clock);

// PageStepInputs: what one catch-up call carries from page to page.
struct PageStepInputs {
  const DeviceListMap* device_lists = nullptr;  // none: an empty map
  bool server_caught_up = false;
  const StreamGaps* gaps = nullptr;  // the room's open stretches; none: not kept
  const StreamGaps* told = nullptr;  // the room's stretches told; none: not kept
  // This device's pending commit is an earlier, answered change's (the
  // read is no commit attempt's): one that another member's commit of its
  // epoch replaces is told as not made (GroupMembersChanged not made,
  // naming whom it would have changed and that commit did not).
  bool tell_replaced_commit = false;
};

// PageStep: the effects of a page, what the catch-up does next, the
// identities whose device lists it fetches first (kDeviceListsNeeded),
// whether a commit failed to merge (the cursor is then before it) and the
// items that did not open.
struct PageStep {
  GroupEffects effects;
  PageOutcome outcome = PageOutcome::kNone;
  std::vector<records::Key32> lists_needed;
  bool failed = false;
  std::vector<PassedItem> passed_over;
  // reread_from: a merged commit reached the epoch of items counted as
  // framed for a later one; the stream is worked again past this position.
  std::optional<uint64_t> reread_from;
};

// handle_group_commit, with what the catch-up carries: another member's
// commit to a server's group or channel is first put to the servers area's
// vetting; a refused one is skipped for good with one CommitRefused, a held
// one stops the page with the cursor before it, its wait in
// effects.waiting_for and the outcome that page_outcome gives.
PageStep handle_group_commit(Engine& engine, UnlockedSession& session, mls::Group& group, GroupRecord& record,
                             const std::vector<relay::GroupStreamItem>& items, records::HlcState& clock,
                             const PageStepInputs& inputs);

// persist_group_effects writes the group, the server page's writes, the MLS
// state, the record, the clock, the ops, the held ops and a released
// Welcome in one transaction, then gives the events: the gathered ones,
// those the server page raises, one per new op (call signals go to the
// calls area instead), then those the server page settles. A group
// this device was removed from (record left, group inactive) is erased
// from the MLS state instead of saved.
Result<std::vector<EngineEvent>, records::EngineError> persist_group_effects(
    Engine& engine, UnlockedSession& session, MlsContext& context, const mls::Group& group,
    const GroupRecord& record, const records::HlcState& clock, const GroupEffects& effects);
// The same with the caller's fold cache, which a catch-up keeps across its
// pages so that each room is read from the store once: the new ops are
// reported to it, so it must have missed no other write to those rooms.
Result<std::vector<EngineEvent>, records::EngineError> persist_group_effects(
    Engine& engine, UnlockedSession& session, MlsContext& context, const mls::Group& group,
    const GroupRecord& record, const records::HlcState& clock, const GroupEffects& effects, RoomFoldCache& folds);

// release_held_group_messages applies, in stream order, the room's held ops
// whose time has come, drops those held over 24 hours, and appends the
// events of the new ones.
Result<void, records::EngineError> release_held_group_messages(Engine& engine, UnlockedSession& session,
                                                               const records::Id16& room,
                                                               std::vector<EngineEvent>& events);

}  // namespace orv::engine
