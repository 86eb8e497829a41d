#include "core/engine/groups/group_engine/group_changes.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/mls/key_package.h"
#include "core/relay/limits.h"

namespace orv::engine {

std::vector<relay::GroupStreamItem> new_stream_items(std::vector<relay::GroupStreamItem> page, uint64_t cursor) {
  std::stable_sort(page.begin(), page.end(), [](const relay::GroupStreamItem& a, const relay::GroupStreamItem& b) {
    return a.sequence < b.sequence;
  });
  page.erase(std::remove_if(page.begin(), page.end(),
                            [&](const relay::GroupStreamItem& item) { return item.sequence <= cursor; }),
             page.end());
  return page;
}

namespace {

// load_stream_scan reads the room's spans awaiting a second read. A row
// that does not end at the record's cursor, or whose spans do not follow
// each other (a record written by a rejoin, or by a build that kept no
// spans), counts as none: everything up to the cursor is then taken as
// agreed, which is what such a record said. A row that does not open or
// decode is damage (counted): where the reads last agreed is lost with it,
// so *damaged is set and the caller reads the stream again from its start,
// since taking the cursor as agreed would pass for good over what the
// unconfirmed pages may have left out.
Result<StreamScan, records::EngineError> load_stream_scan(UnlockedSession& session, const GroupRecord& record,
                                                          bool* damaged = nullptr) {
  storage::Store& store = *session.identity().store;
  auto read = store.kv_get(kStreamScanNs, record.room);
  if (!read && read.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(read.error()));
  std::optional<StreamScan> decoded;
  if (read) {
    if (!*read || (*read)->empty()) return StreamScan{};
    auto parsed = StreamScan::from_versioned((*read)->span());
    if (parsed) {
      decoded = std::move(parsed).value();
    } else {
      store.note_damage();
    }
  }
  if (!decoded) {
    // Counted by the store when the row did not open.
    if (damaged != nullptr) *damaged = true;
    return StreamScan{};
  }
  if (decoded->spans.empty() || decoded->spans.size() > kMaxStreamSpans) return StreamScan{};
  for (size_t i = 0; i < decoded->spans.size(); ++i) {
    const StreamSpan& span = decoded->spans[i];
    if (span.last <= span.after) return StreamScan{};
    if (i > 0 && span.after != decoded->spans[i - 1].last) return StreamScan{};
  }
  if (decoded->spans.back().last != record.cursor) return StreamScan{};
  return std::move(decoded).value();
}

// load_stream_gaps reads the room's stretches row `ns`: the open ones, or
// at kStreamToldNs the ones told already. A row that does not
// open or decode is damage: counted, read as none (what it held can no
// longer be told apart from nothing, so those stretches go untold) and
// dropped, so that it is met once.
Result<StreamGaps, records::EngineError> load_stream_gaps(UnlockedSession& session, const records::Id16& room,
                                                          std::string_view ns = kStreamGapsNs) {
  storage::Store& store = *session.identity().store;
  auto read = store.kv_get(ns, room);
  if (!read && read.error() != storage::StoreError::kCorrupt) return Err(storage::store_engine_error(read.error()));
  if (read) {
    if (!*read || (*read)->empty()) return StreamGaps{};
    auto decoded = StreamGaps::from_versioned((*read)->span());
    if (decoded) {
      if (decoded->gaps.size() > kMaxStreamGaps) return StreamGaps{};
      return std::move(decoded).value();
    }
    store.note_damage();
  }
  // A failed write leaves the row, which costs only another count at the
  // next read.
  (void)store.kv_put(ns, room, Bytes{});
  return StreamGaps{};
}

// GapKey names a stretch: its sender's leaf and first generation in an
// epoch.
using GapKey = std::tuple<uint64_t, uint32_t, uint32_t>;
GapKey gap_key(const StreamGap& g) { return {g.epoch, g.leaf, g.first}; }

// tell_agreed_gaps tells each stretch in `due` (those found before every
// read since was agreed) that is still open: the stretch moves from the
// stored row of open ones to that of told ones first, then one event per
// sender tells all that is told of it, so a stretch is told once (and
// again only as what came of it changes). `due` is emptied. Storage when
// the rows cannot be written (nothing is told).
Result<void, records::EngineError> tell_agreed_gaps(UnlockedSession& session, const records::Id16& room,
                                                    StreamGaps& gaps, StreamGaps& told,
                                                    std::vector<GapKey>& due, std::vector<EngineEvent>& events) {
  if (due.empty()) return Ok();
  std::vector<records::Key32> senders;
  std::erase_if(gaps.gaps, [&](const StreamGap& g) {
    if (std::find(due.begin(), due.end(), gap_key(g)) == due.end()) return false;
    told.gaps.push_back(g);
    const records::Key32 sender = told_sender(g);
    if (std::find(senders.begin(), senders.end(), sender) == senders.end()) senders.push_back(sender);
    return true;
  });
  due.clear();
  if (senders.empty()) return Ok();
  bound_stretches(told, nullptr);
  storage::WriteBatch batch;
  batch.add_put(kStreamGapsNs, room, gaps.gaps.empty() ? Bytes{} : gaps.to_versioned());
  batch.add_put(kStreamToldNs, room, told.gaps.empty() ? Bytes{} : told.to_versioned());
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  for (const records::Key32& sender : senders) events.push_back(told_event(room, told, sender));
  return Ok();
}

Bytes stream_scan_value(const StreamScan& scan) { return scan.spans.empty() ? Bytes{} : scan.to_versioned(); }

// save_stream_position writes the record (its cursor) and the spans, and
// the stretches when given, in one transaction.
Result<void, records::EngineError> save_stream_position(UnlockedSession& session, const GroupRecord& record,
                                                        const StreamScan& scan, const StreamGaps* gaps = nullptr) {
  storage::WriteBatch batch;
  put_group_record(record, batch);
  batch.add_put(kStreamScanNs, record.room, stream_scan_value(scan));
  if (gaps != nullptr) batch.add_put(kStreamGapsNs, record.room, gaps->gaps.empty() ? Bytes{} : gaps->to_versioned());
  if (!session.identity().store->commit_batch(batch)) return Err(EngineError::storage());
  return Ok();
}

// catch_up runs one catch-up of room; a nested one, for the server of a
// channel, does not nest again, so that records naming each other cannot
// recurse without end.
// own, when given, says whether this device's pending commit came back in
// the stream and was merged, and whether the reads reached the stream's
// end. A read with none, or with `earlier_change` (the pending commit is an
// earlier change's, not the reading attempt's), tells that commit as not
// made when another member's commit of its epoch replaces it.
//
// The relay numbers the stream, and nothing vouches for a number: an item
// served once far ahead of where it lies, or a page that leaves items
// out, must not carry the read past what lies between for good. So each
// page is worked where it is served and recorded as a span (after, last,
// digest of what was served); the record's cursor is where the next read
// starts, and the first span's start is the position two reads agreed
// on. A catch-up first reads each waiting span again from its start: the
// same items at the same positions confirm it; any other answer drops
// every span and the stream is worked again from the agreed position,
// where items already taken do not open twice (their keys are spent) and
// those the first answer left out are taken now. Items that do not open
// are worked once like any other and cost nothing more, so junk of any
// length is read once (and once again to confirm it) and never hides what
// lies behind it.
Result<void, records::EngineError> catch_up(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                            std::vector<EngineEvent>& events, std::stop_token stop, bool nested,
                                            OwnCommitRead* own = nullptr, bool earlier_change = false,
                                            std::optional<uint64_t>* left_at = nullptr) {
  const bool tell_replaced = own == nullptr || earlier_change;
  // The epoch the stored group is left at, while it is active.
  std::optional<uint64_t> unused_reached;
  std::optional<uint64_t>& epoch_reached = left_at != nullptr ? *left_at : unused_reached;
  epoch_reached.reset();
  ORV_TRY(release_held_group_messages(engine, session, room, events));
  // Read once for the held channel posts and the first cycle: retrying the
  // posts writes no group record.
  std::optional<GroupRecord> first_record = ORV_TRY(get_group_record(engine, session, room));
  if (first_record) {
    ORV_TRY(
        engine.server_steps().apply_channel_posts(engine, session, *first_record, events, stop));
  }
  DeviceListMap lists;
  bool server_caught_up = false;
  // The rooms as this loop's own writes left them, each read from the store
  // once; anything else that writes in between lets them go.
  RoomFoldCache folds;
  std::optional<StreamScan> scan;
  // The sender stretches not delivered, and those found before this call:
  // they are told once what was read around them is agreed.
  StreamGaps gaps;
  StreamGaps told;
  std::vector<GapKey> due_gaps;
  // The spans earlier calls left, at the front of scan: only a later read
  // confirms a page, so this call's own spans wait for the next.
  size_t earlier_spans = 0;
  // Confirmations not yet written; they move no cursor, so losing them
  // costs only a second confirmation.
  bool scan_unsaved = false;
  int work_reads = 0;
  int confirm_reads = 0;
  bool first = true;
  for (;;) {
    if (stop.stop_requested()) return Ok();
    std::optional<GroupRecord> record;
    if (first) {
      record = std::move(first_record);
      first = false;
    } else {
      record = ORV_TRY(get_group_record(engine, session, room));
    }
    if (!record || record->state == GroupState::kLeft) return Ok();
    if (!scan) {
      bool scan_damaged = false;
      scan = ORV_TRY(load_stream_scan(session, *record, &scan_damaged));
      if (scan_damaged) {
        // Read again from the stream's start: what was taken already does
        // not open twice, and the damaged row is replaced with the cursor.
        record->cursor = 0;
        ORV_TRY(save_stream_position(session, *record, *scan));
      }
      earlier_spans = scan->spans.size();
      gaps = ORV_TRY(load_stream_gaps(session, room));
      told = ORV_TRY(load_stream_gaps(session, room, kStreamToldNs));
      for (const StreamGap& g : gaps.gaps) due_gaps.push_back(gap_key(g));
      if (earlier_spans == 0) ORV_TRY(tell_agreed_gaps(session, room, gaps, told, due_gaps, events));
    }
    // Reloaded every cycle: a page read again after a wait must meet the
    // group as it was stored, not as the unwritten cycle left it.
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_held_group(context, room));
    if (!group.active()) return Ok();
    epoch_reached = group.epoch();
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());

    uint64_t after = record->cursor;
    std::vector<relay::GroupStreamItem> items;
    if (earlier_spans > 0 && confirm_reads < kCatchUpCycles) {
      ++confirm_reads;
      const StreamSpan span = scan->spans.front();
      auto page = engine.relay().get_group_messages(stop, record->relay_group, keys->read.span(), span.after);
      if (!page) return Err(engine_error_from_relay(page.error()));
      items = new_stream_items(std::move(page).value(), span.after);
      const bool agreed =
          !items.empty() && items.front().sequence <= span.last && stream_span_digest(items, span.last) == span.digest;
      if (agreed) {
        scan->spans.erase(scan->spans.begin());
        --earlier_spans;
        scan_unsaved = true;
        if (earlier_spans > 0) continue;
        // Every read before this call is agreed, and the stretches they
        // showed were not filled by it.
        ORV_TRY(tell_agreed_gaps(session, room, gaps, told, due_gaps, events));
        // Everything worked before is agreed now; what this page holds past
        // it is new, and worked from the same answer. A page short of the
        // relay's limit ends the stream, so nothing past it is asked for.
        const bool full = items.size() >= relay::kPageItemLimit;
        std::erase_if(items, [&](const relay::GroupStreamItem& item) { return item.sequence <= span.last; });
        if (items.empty() && !full) {
          if (own != nullptr) own->at_end = true;
          break;
        }
        if (items.empty()) continue;
      } else {
        // Two answers differ: what was worked past the agreed position is
        // read again from it, this answer first.
        scan->spans.clear();
        earlier_spans = 0;
        // What this answer serves may fill them: they wait for its own
        // confirmation.
        due_gaps.clear();
        // Items of a later epoch past the agreed position are counted
        // again as they are worked again.
        const bool recount = forget_epochs_left(gaps, UINT64_MAX);
        record->cursor = span.after;
        ORV_TRY(save_stream_position(session, *record, *scan, recount ? &gaps : nullptr));
        scan_unsaved = false;
        after = span.after;
      }
    } else {
      if (work_reads >= kCatchUpCycles || scan->spans.size() >= kMaxStreamSpans) break;
      ++work_reads;
      auto page = engine.relay().get_group_messages(stop, record->relay_group, keys->read.span(), after);
      if (!page) return Err(engine_error_from_relay(page.error()));
      items = new_stream_items(std::move(page).value(), after);
    }
    if (items.empty()) {
      if (own != nullptr) own->at_end = true;
      break;
    }
    records::HlcState clock = ORV_TRY(load_hlc(session));
    PageStep step = handle_group_commit(engine, session, group, *record, items, clock,
                                        PageStepInputs{&lists, server_caught_up, &gaps, &told, tell_replaced});
    switch (step.outcome) {
      case PageOutcome::kDeviceListsNeeded:
        for (const records::Key32& identity : step.lists_needed) {
          lists[identity] = refresh_device_list(engine, session, identity, stop);
        }
        folds = RoomFoldCache();
        continue;
      case PageOutcome::kServerStateNeeded:
        server_caught_up = true;
        if (!nested && record->kind_index() == GroupKindIndex::kChannel) {
          const records::Id16 server = std::get<records::group_kind::Channel>(record->kind).server;
          ORV_TRY(catch_up(engine, session, server, events, stop, /*nested=*/true));
        }
        folds = RoomFoldCache();
        continue;
      case PageOutcome::kWriteAndFail:
      case PageOutcome::kNone:
        break;
    }
    if (step.failed || step.outcome == PageOutcome::kWriteAndFail) {
      // Opening the commit that stopped the page used up its key in this
      // copy of the group; saved, the commit could never be read again. So
      // the page up to it is worked once more on the stored group and only
      // that is written.
      const uint64_t reached = record->cursor;
      std::vector<relay::GroupStreamItem> prefix;
      for (const relay::GroupStreamItem& item : items) {
        if (item.sequence <= reached) prefix.push_back(item);
      }
      if (!prefix.empty()) {
        record = ORV_TRY(get_group_record(engine, session, room));
        if (!record) return Err(EngineError::crypto());
        record->cursor = after;
        context = ORV_TRY(load_mls_context(engine, session));
        group = ORV_TRY(load_mls_group(context, room));
        clock = ORV_TRY(load_hlc(session));
        PageStep written = handle_group_commit(engine, session, group, *record, prefix, clock,
                                               PageStepInputs{&lists, server_caught_up, &gaps, &told, tell_replaced});
        record->cursor = std::max(record->cursor, reached);
        scan->spans.push_back(StreamSpan{after, record->cursor, stream_span_digest(items, record->cursor)});
        written.effects.stream_scan = stream_scan_value(*scan);
        written.effects.change_running = own != nullptr;
        std::vector<EngineEvent> more =
            ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, written.effects));
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        epoch_reached.reset();
        if (group.active() && record->state != GroupState::kLeft) epoch_reached = group.epoch();
      } else if (scan_unsaved) {
        ORV_TRY(save_stream_position(session, *record, *scan));
      }
      return Err(EngineError::crypto());
    }
    // The page was worked up to its last item that opened or was passed
    // over; a commit that ended it early leaves what follows for the next
    // read.
    uint64_t worked = std::max(record->cursor, after);
    for (const PassedItem& item : step.passed_over) worked = std::max(worked, item.sequence);
    if (worked > after) {
      record->cursor = worked;
      scan->spans.push_back(StreamSpan{after, worked, stream_span_digest(items, worked)});
    }
    if (step.effects.own_commit) {
      // A newcomer starts reading where its Welcome says. The relay's
      // number for this commit is not agreed yet, so it starts where this
      // device's reads agree instead; what lies before its epoch does not
      // open for it and is read once.
      const uint64_t agreed = scan->spans.empty() ? after : scan->spans.front().after;
      step.effects.own_commit = std::min(*step.effects.own_commit, agreed);
    }
    step.effects.stream_scan = stream_scan_value(*scan);
    step.effects.change_running = own != nullptr;
    scan_unsaved = false;
    // A removal erases the group's MLS state in the cycle's write.
    std::vector<EngineEvent> more =
        ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, step.effects, folds));
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    epoch_reached.reset();
    if (group.active() && record->state != GroupState::kLeft) epoch_reached = group.epoch();
    if (step.effects.stream_gaps) gaps = std::move(*step.effects.stream_gaps);
    if (step.effects.stream_told) told = std::move(*step.effects.stream_told);
    if (step.effects.own_commit && own != nullptr) {
      own->seen = true;
      own->landed = step.effects.own_commit_landed;
    }
    if (record->state == GroupState::kLeft) return Ok();
    if (step.reread_from && *step.reread_from < record->cursor) {
      // The commit just merged reached the epoch of items passed over as
      // framed for a later one: they are worked again, so the messages
      // among them open now and the junk is passed over. What was read
      // since is read again too, and agreed again. Dropping the spans makes
      // the new cursor the agreed position, so the read starts no later
      // than where two reads agreed: the items' numbers, and the commit's,
      // may come from one answer that nothing confirmed, and starting past
      // the agreed position would pass over for good what lies before them.
      const uint64_t agreed = scan->spans.empty() ? after : scan->spans.front().after;
      scan->spans.clear();
      earlier_spans = 0;
      due_gaps.clear();
      record->cursor = std::min(*step.reread_from, agreed);
      ORV_TRY(save_stream_position(session, *record, *scan));
      continue;
    }
    // A page that moved nothing would be read the same way again.
    if (worked <= after) return Ok();
  }
  if (scan_unsaved) {
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
    if (record && record->state != GroupState::kLeft) ORV_TRY(save_stream_position(session, *record, *scan));
  }
  return Ok();
}

// send_owed_tail_note sends the tail note this device owes once a commit
// took room's group, stored at `epoch`, past an epoch in which the relay
// took posts of its, so that a member who posts nothing more still tells
// where its messages end. Written before it is asked: the note is sealed
// as the group's generation 0 and stored with the group state, then sent,
// then marked taken. A note not taken (no reply, a refusal, a stop) stays
// stored and is sent again as sealed by the next pass or post of the same
// epoch; once a commit moved the group on, a note is sealed anew in the
// newer epoch. One read and nothing more when nothing is owed.
Result<void, records::EngineError> send_owed_tail_note(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, uint64_t epoch,
                                                       std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  if (tail_owed(store, room, epoch) == TailOwed::kNone) return Ok();
  auto opened = open_group(engine, session, room);
  if (!opened) return Ok();  // not an active room: nothing to post to
  GroupHandle& h = *opened;
  const uint64_t now_epoch = h.group.epoch();
  const TailOwed owed = tail_owed(store, room, now_epoch);
  if (owed == TailOwed::kNone) return Ok();
  if (owed == TailOwed::kSeal) {
    storage::WriteBatch batch;
    const bool sealed = ORV_TRY(seal_tail_note(store, batch, h.group, h.context.device.signer, room, engine.now_ms()));
    if (!sealed) {
      // This device sealed a message of the epoch without one: a note
      // could no longer be its generation 0, so none is owed.
      forget_owed_tail(store, batch, room);
      if (!store.commit_batch(batch)) return Err(EngineError::storage());
      return Ok();
    }
    if (!h.group.save(*h.context.storage)) return Err(EngineError::crypto());
    ORV_TRY(save_mls_state(engine, h.context, batch));
    if (!store.commit_batch(batch)) return Err(EngineError::storage());
  }
  std::optional<Bytes> note = tail_note_to_send(store, room, now_epoch);
  if (!note) return Ok();
  auto keys = group_epoch_keys(h.group);
  if (!keys) return Err(EngineError::crypto());
  auto noted = engine.relay().post_group_message(stop, h.record.relay_group, keys->post.span(), *note);
  // Not taken, or no answer: kept as sealed for the next pass. A relay
  // that took it without saying so gets a second copy, which does not
  // open twice.
  if (!noted) return Ok();
  return note_tail_note_taken(store, room, now_epoch);
}

// catch_up_and_tell_tail is catch_up, then the tail note owed, if any, for
// the epoch the group was left at.
Result<void, records::EngineError> catch_up_and_tell_tail(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room, std::vector<EngineEvent>& events,
                                                          std::stop_token stop, OwnCommitRead* own = nullptr,
                                                          bool earlier_change = false) {
  std::optional<uint64_t> reached;
  ORV_TRY(catch_up(engine, session, room, events, stop, /*nested=*/false, own, earlier_change, &reached));
  if (!reached || stop.stop_requested()) return Ok();
  // The catch-up is done and written, a commit it merged included: a note
  // that could not be sealed, stored or marked here is owed still and is
  // tried again by the next pass, and does not turn what was read into a
  // failure (a change whose commit landed told as not made).
  (void)send_owed_tail_note(engine, session, room, *reached, stop);
  return Ok();
}

}  // namespace

Result<uint64_t, records::EngineError> agreed_stream_position(UnlockedSession& session, const GroupRecord& record) {
  bool damaged = false;
  const StreamScan scan = ORV_TRY(load_stream_scan(session, record, &damaged));
  // With the spans lost, only the stream's start is known to be agreed.
  if (damaged) return uint64_t{0};
  return scan.spans.empty() ? record.cursor : scan.spans.front().after;
}

Result<void, records::EngineError> catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                                  std::vector<EngineEvent>& events, std::stop_token stop) {
  return catch_up_and_tell_tail(engine, session, room, events, stop);
}

Result<bool, records::EngineError> catch_up_to_own_commit(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room, std::vector<EngineEvent>& events,
                                                          std::stop_token stop, bool earlier_change, Bytes* landed) {
  OwnCommitRead read = ORV_TRY(read_for_own_commit(engine, session, room, events, stop, earlier_change));
  if (read.seen && landed != nullptr) *landed = std::move(read.landed);
  return read.seen;
}

Result<OwnCommitRead, records::EngineError> read_for_own_commit(Engine& engine, UnlockedSession& session,
                                                                const records::Id16& room,
                                                                std::vector<EngineEvent>& events,
                                                                std::stop_token stop, bool earlier_change) {
  OwnCommitRead read;
  ORV_TRY(catch_up_and_tell_tail(engine, session, room, events, stop, &read, earlier_change));
  return read;
}

namespace {

bool is_retried_refusal(const records::EngineError& e) {
  return e == EngineError::relay(records::RelayErrorCode::kUnauthorized) ||
         e == EngineError::relay(records::RelayErrorCode::kConflict);
}

// told_as_left_open is the answer to a change that failed: a refusal of the
// relay while this change's commit is still pending, which the relay may
// hold and serve later, is told as unclear (RelayUnreachable, which the
// page shows as not known yet and settles by the change's event), never as
// a failure the change could outlive. Any other error, or a room without
// this change's commit pending, is returned as it is.
records::EngineError told_as_left_open(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                       bool own_made, records::EngineError e) {
  if (!own_made || e.kind() != records::EngineErrorKind::kRelay) return e;
  auto h = open_group(engine, session, room);
  if (h && h->group.pending_commit() != nullptr) return EngineError::relay_unreachable();
  return e;
}

}  // namespace

namespace {

// own_commits lists the MLSMessages of room's own commits, pending and
// kept; none when the group does not open.
std::vector<Bytes> own_commits(Engine& engine, UnlockedSession& session, const records::Id16& room) {
  std::vector<Bytes> out;
  auto h = open_group(engine, session, room);
  if (!h) return out;
  for (const mls::StagedCommit& k : h->group.kept_commits()) out.push_back(k.message());
  if (h->group.pending_commit() != nullptr) out.push_back(h->group.pending_commit()->message());
  return out;
}

bool holds(const std::vector<Bytes>& commits, const Bytes& commit) {
  return !commit.empty() && std::find(commits.begin(), commits.end(), commit) != commits.end();
}

}  // namespace

Result<void, records::EngineError> commit_group_change(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, std::vector<EngineEvent>& events,
                                                       const std::vector<records::Key32>& recipients, int attempts,
                                                       const MakeCommit& change, std::stop_token stop) {
  std::optional<records::EngineError> refused;
  // Until this operation makes its own commit, a pending one is an earlier
  // change's, whose caller was told its outcome is unclear: another
  // member's commit of its epoch that these reads merge is told to have
  // replaced it.
  bool own_made = false;
  // The commits this operation made: only one of them coming back is this
  // change made. Several may be kept at one epoch (each given up on the
  // relay's word), beside an earlier change's, and whichever the relay
  // serves first lands; an earlier change's landing is told by its own
  // events, and this change is then still to be made on top of it.
  std::vector<Bytes> mine;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The last attempt's commit, taken by the relay but not yet served
    // back, may come now: then the change is made, and making it again
    // would find nothing to do. Before that, an own commit served back is
    // an earlier change's, kept or left pending when its answer left the
    // outcome open: its landing is told by its own events, and this change
    // is still to be made; if that commit already made it, making it again
    // finds nothing to do, below.
    Bytes landed;
    const bool seen = ORV_TRY(catch_up_to_own_commit(engine, session, room, events, stop, !own_made, &landed));
    if (own_made && holds(mine, landed)) return Ok();
    // Still not served back, a pending commit is sent again rather than
    // made anew: this operation's, taken now, is the change made; an
    // earlier operation's, whose answer left its outcome open, lands now
    // (told by the members it changed) or is found already taken, since the
    // stream not serving it to this device proves nothing. Dropped, a
    // commit the relay holds would come back to a device that can no
    // longer merge it.
    landed.clear();
    auto settled = settle_pending_commit(engine, session, room, events, stop, !own_made, &landed);
    if (!settled) {
      if (!is_retried_refusal(settled.error())) {
        return Err(told_as_left_open(engine, session, room, own_made, settled.error()));
      }
      refused = settled.error();
      continue;
    }
    if (own_made && *settled && holds(mine, landed)) return Ok();
    // Settled, the room holds no pending commit: the one pending from here
    // on is this operation's.
    own_made = true;
    const std::vector<Bytes> before = own_commits(engine, session, room);
    Bytes landed_instead;
    auto done = run_group_commit(engine, session, room, recipients, change, events, stop, &landed_instead);
    if (done) return Ok();
    // One of this operation's kept commits served in place of the one just
    // made is this change made, told so by its own events.
    if (holds(mine, landed_instead)) return Ok();
    for (Bytes& made : own_commits(engine, session, room)) {
      if (!holds(before, made)) mine.push_back(std::move(made));
    }
    // A commit of an earlier attempt or change, kept or pending, that came
    // back in these reads may have made this very change.
    if ((*settled || seen) && done.error() == EngineError::invalid_input(kNothingToDo)) return Ok();
    if (!is_retried_refusal(done.error())) return Err(told_as_left_open(engine, session, room, true, done.error()));
    refused = done.error();
  }
  if (refused) return Err(told_as_left_open(engine, session, room, own_made, *refused));
  return Err(EngineError::invalid_input("attempts"));
}

MakeCommit add_packages_change(Engine& engine, const std::vector<ClaimedPackage>& packages) {
  return [&engine, &packages](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
    const uint64_t now_s = engine.now_ms() / 1000;
    std::vector<std::pair<records::Key32, records::Id16>> present;
    for (const MemberLeaf& m : member_leaves(h.group)) present.emplace_back(m.binding.identity, m.binding.device);
    std::vector<ClaimedPackage> adds;
    for (const ClaimedPackage& p : packages) {
      auto kp = mls::validate_key_package(p.key_package, now_s);
      if (!kp) return Err(CommitError::kFailed);
      auto binding = check_leaf_credential(kp->leaf_node);
      if (!binding) return Err(CommitError::kFailed);
      // A device already in the group, or twice in the list, would hold
      // two leaves.
      const std::pair<records::Key32, records::Id16> who{binding->identity, binding->device};
      if (std::find(present.begin(), present.end(), who) != present.end()) continue;
      present.push_back(who);
      adds.push_back(p);
    }
    if (adds.empty()) return Err(CommitError::kNoLeafMatched);
    return commit_add_members(h.group, h.context.device, adds, now_s);
  };
}

}  // namespace orv::engine
