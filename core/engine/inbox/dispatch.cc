#include "core/engine/inbox/dispatch.h"

#include <optional>

#include "core/engine/calls/call_flush.h"
#include "core/engine/dms/own_copies.h"
#include "core/engine/friends/own_friends.h"
#include "core/engine/inbox/own_devices.h"

namespace orv::engine {

namespace {

// work_room runs the room's three steps; the first failure ends it.
EngineResult<void> work_room(Engine& engine, UnlockedSession& session, const Id16& room,
                             std::vector<EngineEvent>& events, std::stop_token stop) {
  ORV_TRY(engine.group_steps().catch_up_group(engine, session, room, events, stop));
  ORV_TRY(engine.group_steps().process_pending_groups(engine, session, room, events, stop));
  return engine.server_steps().server_upkeep(engine, session, room, events, stop);
}

}  // namespace

EngineResult<void> dispatch_incoming(Engine& engine, UnlockedSession& session,
                                     std::vector<EngineEvent>& events, std::stop_token stop) {
  std::optional<EngineError> first_error;
  const uint64_t relay_mark = relay_counter(engine);

  for (GroupKindIndex sweep : kDispatchSweeps) {
    // Listed afresh each sweep: a later sweep sees the records as the
    // earlier ones left them.
    size_t unreadable = 0;
    std::vector<GroupRecord> records = ORV_TRY(list_group_records(engine, session, &unreadable));
    // A record that does not read is passed over; the pass still says so.
    if (unreadable != 0 && !first_error) first_error = EngineError::storage();
    for (const GroupRecord& record : records) {
      if (record.state == GroupState::kLeft || record.kind_index() != sweep) continue;
      auto worked = work_room(engine, session, record.room, events, stop);
      if (!worked && !first_error) first_error = worked.error();
      if (relay_counter_moved(engine, relay_mark)) return Err(EngineError::relay_unreachable());
    }
  }

  bring_own_devices_into_groups(engine, session, events, stop);
  if (relay_counter_moved(engine, relay_mark)) return Err(EngineError::relay_unreachable());

  (void)engine.group_steps().flush_group_outbox(engine, session, stop);
  retry_own_copies(engine, session, stop);
  retry_own_friend_notes(engine, session, stop);
  flush_call_actions(engine, session, stop);

  if (first_error) return Err(*first_error);
  return Ok();
}

}  // namespace orv::engine
