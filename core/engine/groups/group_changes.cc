/*
 * Keeps the local copy of a group level with the relay's stream and makes membership commits on
 * top of it. commit_group_change runs catch_up_group before each attempt, so every commit is built
 * on the latest state read. catch_up_group reads pages after the record's cursor, applies them and
 * persists the result before reading on. The events of that reading gather in the caller's vector,
 * even when a later step fails. add_packages_change supplies the commit builder for adding
 * devices.
 */
#include "core/engine/groups/group_changes.h"

#include <algorithm>
#include <utility>

#include "core/engine/engine.h"
#include "core/engine/groups/group_stream.h"
#include "core/engine/rooms/rooms.h"
#include "core/mls/key_package.h"

namespace orv::engine {

// With cursor 7, a page of sequences 9, 7, 8 becomes 8, 9. Items sharing a sequence keep the
// relay's order and are not merged.
std::vector<relay::GroupStreamItem> new_stream_items(std::vector<relay::GroupStreamItem> page, uint64_t cursor) {
  std::stable_sort(page.begin(), page.end(), [](const relay::GroupStreamItem& a, const relay::GroupStreamItem& b) {
    return a.sequence < b.sequence;
  });
  page.erase(std::remove_if(page.begin(), page.end(),
                            [&](const relay::GroupStreamItem& item) { return item.sequence <= cursor; }),
             page.end());
  return page;
}

// Each cycle loads the record, MLS context and group afresh, because the cycle before it wrote new
// ones. Ok does not prove the group is level with the relay: a stop request or running out of
// cycles also ends in Ok.
Result<void, records::EngineError> catch_up_group(Engine& engine, UnlockedSession& session, const records::Id16& room,
                                                  std::vector<EngineEvent>& events, std::stop_token stop) {
  ORV_TRY(release_held_group_messages(engine, session, room, events));
  for (int cycle = 0; cycle < kCatchUpCycles; ++cycle) {
    if (stop.stop_requested()) return Ok();
    std::optional<GroupRecord> record = ORV_TRY(get_group_record(engine, session, room));
    if (!record || record->state == GroupState::kLeft) return Ok();
    MlsContext context = ORV_TRY(load_mls_context(engine, session));
    mls::Group group = ORV_TRY(load_mls_group(context, room));
    if (!group.active()) return Ok();
    auto keys = group_epoch_keys(group);
    if (!keys) return Err(EngineError::crypto());
    // The read key comes from the group's current epoch, so it is derived again after every merged
    // commit.
    auto page = engine.relay().get_group_messages(stop, record->relay_group, keys->read.span(), record->cursor);
    if (!page) return Err(engine_error_from_relay(page.error()));
    std::vector<relay::GroupStreamItem> items = new_stream_items(std::move(page).value(), record->cursor);
    if (items.empty()) return Ok();
    records::HlcState clock = ORV_TRY(load_hlc(session));
    const uint64_t before = record->cursor;
    auto [effects, failed] = handle_group_commit(engine, session, group, *record, items, clock);
    // A removal erases the group's MLS state in the cycle's write.
    std::vector<EngineEvent> more =
        ORV_TRY(persist_group_effects(engine, session, context, group, *record, clock, effects));
    events.insert(events.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    // Checked only after the write, so whatever was applied before the failure is kept and its
    // events are still handed over.
    if (failed) return Err(EngineError::crypto());
    if (record->state == GroupState::kLeft) return Ok();
    // A page that moved nothing would be read the same way again.
    if (record->cursor == before) return Ok();
  }
  return Ok();
}

namespace {

// Only these two refusals are worth another attempt, since catching up first may change the epoch
// and keys the next commit uses.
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
  // With attempts at 3, two refusals followed by a success give Ok, and three give the last
  // refusal. An error from the catch-up itself ends the change at once, even one of the retried
  // kinds.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    ORV_TRY(catch_up_group(engine, session, room, events, stop));
    auto done = run_group_commit(engine, session, room, recipients, change, stop);
    if (done) return Ok();
    if (!is_retried_refusal(done.error())) return done;
    refused = done.error();
  }
  if (refused) return Err(*refused);
  // Reached only when attempts is zero or negative, as every pass of the loop either returns or
  // sets refused.
  return Err(EngineError::invalid_input("attempts"));
}

// The returned function holds references, so engine and packages must outlive it. It filters the
// packages on each call, against the members of the group it is then given.
MakeCommit add_packages_change(Engine& engine, const std::vector<ClaimedPackage>& packages) {
  return [&engine, &packages](GroupHandle& h) -> Result<CommitOutcome, CommitError> {
    const uint64_t now_s = engine.now_ms() / 1000;
    std::vector<std::pair<records::Key32, records::Id16>> present;
    for (const MemberLeaf& m : member_leaves(h.group)) present.emplace_back(m.binding.identity, m.binding.device);
    std::vector<ClaimedPackage> adds;
    for (const ClaimedPackage& p : packages) {
      auto kp = mls::validate_key_package(p.key_package, now_s);
      // One bad package fails the whole change, before any commit is made.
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
    // If the group holds B1 and the list is B1, E1, E1, only one E1 is added; a list of just B1
    // ends here instead of making an empty commit.
    if (adds.empty()) return Err(CommitError::kNoLeafMatched);
    return commit_add_members(h.group, h.context.device, adds, now_s);
  };
}

}  // namespace orv::engine
