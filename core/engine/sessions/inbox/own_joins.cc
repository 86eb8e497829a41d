#include "core/engine/sessions/inbox/own_joins.h"

#include <algorithm>

#include "core/engine/direct/dms/own_copies.h"
#include "core/engine/state/sealing/seal.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/engine/hub/unlocked_session.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

Bytes own_epoch_authenticator(Engine& engine, UnlockedSession& session, const records::Id16& room, uint64_t epoch) {
  auto context = load_mls_context(engine, session);
  if (!context) return {};
  auto group = load_mls_group(*context, room);
  if (!group || group->epoch() != epoch) return {};
  return group->epoch_authenticator();
}

void tell_own_joins(Engine& engine, UnlockedSession& session, const records::DeviceList& own,
                    const std::vector<GroupRecord>& rooms, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  const std::optional<OwnDeviceRetry> wait = read_own_queue_wait(store, kOwnJoinWaitNs);
  if (wait && wait->next_at_ms > engine.now_ms()) return;

  OwnJoinedNote note;
  OwnJoinedNote earlier{{}, false};
  std::optional<MlsContext> context;
  for (const GroupRecord& record : rooms) {
    if (record.state != GroupState::kActive) continue;
    const std::optional<OwnJoinTold> told = read_own_join_told(store, record.room);
    if (told && told->list_version >= own.version) continue;
    if (!context) {
      auto loaded = load_mls_context(engine, session);
      if (!loaded) return;
      context.emplace(std::move(loaded).value());
    }
    auto group = load_mls_group(*context, record.room);
    if (!group || !group->active()) continue;
    earlier.rooms.push_back(OwnJoinedRoom{record.room, group->epoch(), {}});
    // The join is bound to the epoch it was made at while this device
    // knows it; else (a group made here, or joined before joins were
    // bound) to the epoch held now.
    const std::optional<OwnJoinedAt> at = read_own_joined_at(store, record.room);
    if (at && at->epoch <= group->epoch()) {
      note.rooms.push_back(OwnJoinedRoom{record.room, at->epoch, at->authenticator});
    } else {
      note.rooms.push_back(OwnJoinedRoom{record.room, group->epoch(), group->epoch_authenticator()});
    }
  }
  // A device with no room to tell still tells, once per list version,
  // that it tells its joins, once another device told it of a room (there
  // is then a room it may have been meant to join).
  const std::optional<OwnJoinTold> spoke = read_own_join_told(store, as_bytes(kOwnJoinSpokeKey));
  const bool speak = !spoke || spoke->list_version < own.version;
  if (note.rooms.empty()) {
    if (!speak) return;
    auto heard = store.kv_list(kOwnJoinDevicesNs);
    if (!heard || heard->empty()) return;
  }

  // The earlier layout first, so that a device reading both in order ends
  // with the bound one.
  for (const OwnJoinedNote* sent : {&earlier, &note}) {
    const Bytes plaintext = encode_own_joined_note(*sent);
    if (send_to_own_devices_under(engine, session, own, std::nullopt, plaintext, stop) == OwnCopySent::kFailed) {
      note_own_queue_failure(store, kOwnJoinWaitNs, engine.now_ms());
      return;
    }
  }
  for (const OwnJoinedRoom& told : earlier.rooms) {
    // A row not written tells the room again next time, which costs one
    // more note.
    (void)store.kv_put(kOwnJoinToldNs, told.room, OwnJoinTold{told.epoch, own.version}.to_versioned());
  }
  if (speak) (void)store.kv_put(kOwnJoinToldNs, as_bytes(kOwnJoinSpokeKey), OwnJoinTold{0, own.version}.to_versioned());
  if (wait) end_own_queue_wait(store, kOwnJoinWaitNs);
}

}  // namespace orv::engine
