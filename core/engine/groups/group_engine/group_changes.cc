#include "core/engine/groups/group_engine/group_changes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/mls/key_package.h"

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

// catch_up runs one catch-up of room; a nested one, for the server of a
// channel, does not nest again, so that records naming each other cannot
// recurse without end.
// own_commit_seen, when given, is set once this device's pending commit
// came back in the stream and was merged.
Result<void, records::EngineError> catch_up(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                            std::vector<EngineEvent>& events, std::stop_token stop, bool nested,
                                            bool* own_commit_seen = nullptr) {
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
  // The items that did not open keep the stored cursor before them: only
  // an item that opens vouches for its position. So that a page full of
  // them cannot hold the stream, the call reads on from `scan`, the last
  // position it worked, and an item after them that opens moves the cursor
  // past them. A scan carried far ahead by a false number costs only this
  // call: the next starts again at the stored cursor. A trailing run of them
  // is read again by each call, within its kCatchUpCycles pages.
  std::set<PassedItem> passed;
  uint64_t scan = 0;
  for (int cycle = 0; cycle < kCatchUpCycles; ++cycle) {
    if (stop.stop_requested()) return Ok();
    std::optional<GroupRecord> record;
    if (cycle == 0) {
      record = std::move(first_record);
    } else {
      record = ORV_TRY(get_group_record(engine, session, room));
    }
    if (!record || record->state == GroupState::kLeft) return Ok();
    // Reloaded every cycle: a page read again after a wait must meet the
    // group as it was stored, not as the unwritten cycle left it.
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    if (!group.active()) return Ok();
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    const uint64_t after = std::max(record->cursor, scan);
    auto page = engine.relay().get_group_messages(stop, record->relay_group, keys->read.span(), after);
    if (!page) return Err(engine_error_from_relay(page.error()));
    std::vector<relay::GroupStreamItem> items = new_stream_items(std::move(page).value(), after);
    std::erase_if(items, [&](const relay::GroupStreamItem& item) { return passed.contains(passed_item(item)); });
    if (items.empty()) return Ok();
    records::HlcState clock = ORV_TRY(load_hlc(session));
    const uint64_t before = record->cursor;
    PageStep step = handle_group_commit(engine, session, group, *record, items, clock,
                                        PageStepInputs{&lists, server_caught_up});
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
      for (relay::GroupStreamItem& item : items) {
        if (item.sequence <= reached) prefix.push_back(std::move(item));
      }
      if (!prefix.empty()) {
        record = ORV_TRY(get_group_record(engine, session, room));
        if (!record) return Err(EngineError::crypto());
        context = ORV_TRY(load_mls_context(engine, session));
        group = ORV_TRY(load_mls_group(context, room));
        clock = ORV_TRY(load_hlc(session));
        PageStep written = handle_group_commit(engine, session, group, *record, prefix, clock,
                                               PageStepInputs{&lists, server_caught_up});
        std::vector<EngineEvent> more =
            ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, written.effects));
        events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      }
      return Err(EngineError::crypto());
    }
    // A removal erases the group's MLS state in the cycle's write.
    std::vector<EngineEvent> more =
        ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, step.effects, folds));
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    passed.insert(step.passed_over.begin(), step.passed_over.end());
    if (step.effects.own_commit && own_commit_seen != nullptr) *own_commit_seen = true;
    if (record->state == GroupState::kLeft) return Ok();
    // The page was worked up to its last item that opened or was passed
    // over; a commit that ended it early leaves what follows for the next
    // read. A page that moved neither would be read the same way again.
    uint64_t worked = record->cursor;
    for (const PassedItem& item : step.passed_over) worked = std::max(worked, item.sequence);
    if (record->cursor == before && worked <= after) return Ok();
    scan = std::max(scan, worked);
  }
  return Ok();
}

}  // namespace

Result<void, records::EngineError> catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                                  std::vector<EngineEvent>& events, std::stop_token stop) {
  return catch_up(engine, session, room, events, stop, /*nested=*/false);
}

Result<bool, records::EngineError> catch_up_to_own_commit(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room, std::vector<EngineEvent>& events,
                                                          std::stop_token stop) {
  bool seen = false;
  ORV_TRY(catch_up(engine, session, room, events, stop, /*nested=*/false, &seen));
  return seen;
}

namespace {

bool is_retried_refusal(const records::EngineError& e) {
  return e == EngineError::relay(records::RelayErrorCode::kUnauthorized) ||
         e == EngineError::relay(records::RelayErrorCode::kConflict);
}

}  // namespace

Result<void, records::EngineError> commit_group_change(Engine& engine, UnlockedSession& session,
                                                       const records::Id16& room, std::vector<EngineEvent>& events,
                                                       const std::vector<records::Key32>& recipients, int attempts,
                                                       const MakeCommit& change, std::stop_token stop) {
  std::optional<records::EngineError> refused;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // The last attempt's commit, taken by the relay but not yet served
    // back, may come now: then the change is made, and making it again
    // would find nothing to do. (A commit left pending, as every attempt
    // but one refused as Unauthorized leaves it, is sent again and never
    // replaced by a new one, so it is the only own commit that can come
    // back here.)
    const bool seen = ORV_TRY(catch_up_to_own_commit(engine, session, room, events, stop));
    if (attempt > 0 && seen) return Ok();
    // Still not served back, it is sent again rather than made anew; taken
    // now, it too is the change made. (One met by the first attempt is an
    // earlier operation's, which this change follows, unless that one made
    // it already.)
    auto settled = settle_pending_commit(engine, session, room, events, stop);
    if (!settled) {
      if (!is_retried_refusal(settled.error())) return Err(settled.error());
      refused = settled.error();
      continue;
    }
    if (attempt > 0 && *settled) return Ok();
    auto done = run_group_commit(engine, session, room, recipients, change, events, stop);
    if (done) return Ok();
    if (*settled && done.error() == EngineError::invalid_input(kNothingToDo)) return Ok();
    if (!is_retried_refusal(done.error())) return done;
    refused = done.error();
  }
  if (refused) return Err(*refused);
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
