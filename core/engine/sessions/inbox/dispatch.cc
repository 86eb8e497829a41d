#include "core/engine/sessions/inbox/dispatch.h"

#include <algorithm>
#include <optional>
#include <set>

#include "core/engine/conversations/calls/call_flush.h"
#include "core/engine/direct/dms/own_copies.h"
#include "core/engine/direct/befriending/kept_friend_steps.h"
#include "core/engine/direct/befriending/own_friend_notes.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/sessions/inbox/own_device_repair.h"
#include "core/engine/conversations/posting/post.h"

namespace orv::engine {

namespace {

// work_room runs the room's three steps; the first failure ends it.
EngineResult<void> work_room(Engine& engine, UnlockedSession& session, const Id16& room,
                             std::vector<EngineEvent>& events, std::stop_token stop) {
  ORV_TRY(engine.group_steps().catch_up_group(engine, session, room, events, stop));
  ORV_TRY(engine.group_steps().process_pending_groups(engine, session, room, events, stop));
  return engine.server_steps().server_upkeep(engine, session, room, events, stop);
}

// report_unreadable_records raises one RoomChanged for each group record
// that does not read and is not in `reported`, and adds it there. The listings pass such a record over, so the
// room leaves the lists; the page hears it once and reloads them, instead
// of every pass failing over it. A failed listing reports nothing: the
// sweeps' own listing answers for it.
void report_unreadable_records(UnlockedSession& session, std::set<Id16>& reported,
                               std::vector<EngineEvent>& events) {
  auto entries = session.identity().store->kv_list(kGroupRecordsNs);
  if (!entries) return;
  for (const storage::KvEntry& e : *entries) {
    if (e.key.size() != std::tuple_size_v<Id16> || GroupRecord::from_versioned(e.value.span())) continue;
    Id16 room{};
    std::copy_n(e.key.span().begin(), room.size(), room.begin());
    if (!reported.insert(room).second) continue;
    events.push_back(event::RoomChanged{room});
  }
}

}  // namespace

EngineResult<void> dispatch_incoming(Engine& engine, UnlockedSession& session,
                                     std::vector<EngineEvent>& events, std::stop_token stop,
                                     std::set<Id16>* reported_unreadable) {
  std::optional<EngineError> first_error;
  const uint64_t relay_mark = relay_counter(engine);
  std::set<Id16> reported_this_run;
  std::set<Id16>& reported = reported_unreadable != nullptr ? *reported_unreadable : reported_this_run;

  // The rooms' reads share read transactions instead of taking the file's
  // locks once a statement; each ends before a write or a request.
  std::optional<storage::Store::ReadSpan> reads(session.identity().store->hold_reads());
  for (GroupKindIndex sweep : kDispatchSweeps) {
    // Listed afresh each sweep: a later sweep sees the records as the
    // earlier ones left them.
    size_t unreadable = 0;
    std::vector<GroupRecord> records = ORV_TRY(list_group_records(engine, session, &unreadable));
    // A record that does not read is passed over and told once; it fails
    // no run.
    if (unreadable != 0) report_unreadable_records(session, reported, events);
    for (const GroupRecord& record : records) {
      if (record.state == GroupState::kLeft || record.kind_index() != sweep) continue;
      auto worked = work_room(engine, session, record.room, events, stop);
      // A room whose stored group is damaged costs only itself: the damage
      // is counted and told as such, and the pass goes on.
      if (!worked && !first_error && worked.error() != EngineError::store_damaged()) first_error = worked.error();
      if (relay_counter_moved(engine, relay_mark)) return Err(EngineError::relay_unreachable());
    }
  }

  bring_own_devices_into_groups(engine, session, events, stop);
  reads.reset();
  if (relay_counter_moved(engine, relay_mark)) return Err(EngineError::relay_unreachable());

  (void)engine.group_steps().flush_group_outbox(engine, session, stop);
  resend_kept_posts(engine, session, events, stop);
  retry_own_copies(engine, session, events, stop);
  finish_kept_friend_steps(engine, session, events, stop);
  retry_own_friend_notes(engine, session, stop);
  flush_call_actions(engine, session, stop);

  if (first_error) return Err(*first_error);
  return Ok();
}

}  // namespace orv::engine
