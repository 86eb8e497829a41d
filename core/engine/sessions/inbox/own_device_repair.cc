#include "core/engine/sessions/inbox/own_device_repair.h"

#include <algorithm>
#include <optional>

#include "core/engine/state/sealing/seal.h"
#include "core/engine/groups/group_engine/group_handle.h"
#include "core/engine/groups/group_engine/member_packages.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/state/own_devices/own_device_retry.h"
#include "core/engine/sessions/inbox/own_joins.h"
#include "core/mls/key_package.h"

namespace orv::engine {

namespace {

bool contains(const std::vector<Id16>& ids, const Id16& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// kind_rank orders the rooms: servers' own groups, conversations, channels.
int kind_rank(GroupKindIndex kind) {
  switch (kind) {
    case GroupKindIndex::kServer:
      return 0;
    case GroupKindIndex::kConversation:
      return 1;
    case GroupKindIndex::kChannel:
      return 2;
  }
  return 3;
}

bool is_nothing_to_do(const EngineError& e) {
  return e.kind() == records::EngineErrorKind::kInvalidInput && e.field() == kNothingToDo;
}

// claim_packages_of claims identity's key packages and keeps those whose
// leaf binds identity and one of the due devices; none is NoDeviceToReach.
EngineResult<std::vector<Bytes>> claim_packages_of(Engine& engine, UnlockedSession& session, const Key32& identity,
                                                   const std::vector<Id16>& due, std::stop_token stop) {
  GroupSteps& groups = engine.group_steps();
  std::vector<Bytes> claimed = ORV_TRY(groups.claim_member_key_packages(engine, session, identity, stop));
  std::vector<Bytes> kept;
  for (Bytes& package : claimed) {
    auto parsed = mls::validate_key_package(package, std::nullopt);
    if (!parsed) continue;
    const mls::LeafNode& leaf = parsed->leaf_node;
    const std::optional<storage::LeafBinding> binding =
        groups.check_leaf_credential(leaf.credential, leaf.signature_key);
    if (!binding || binding->identity != identity || !contains(due, binding->device)) continue;
    kept.push_back(std::move(package));
  }
  if (kept.empty()) return Err(EngineError::no_device_to_reach());
  return kept;
}

}  // namespace

void bring_own_devices_into_groups(Engine& engine, UnlockedSession& session,
                                   std::vector<EngineEvent>& events, std::stop_token stop) {
  const uint64_t relay_mark = relay_counter(engine);
  auto listed = list_group_records(engine, session);
  if (!listed) return;
  if (listed->empty()) {
    // No room to tell of, nor to work; the other devices still learn that
    // this device tells its joins, under the own list it keeps.
    if (const std::optional<records::DeviceList> kept = kept_own_device_list(session)) {
      tell_own_joins(engine, session, *kept, {}, stop);
    }
    return;
  }

  std::vector<GroupRecord> rooms;
  for (GroupRecord& record : *listed) {
    if (record.state == GroupState::kActive) rooms.push_back(std::move(record));
  }

  const Key32 identity = session.identity().keys.identity_key();
  const std::optional<records::DeviceList> own =
      engine.group_steps().refresh_device_list(engine, session, identity, stop);
  if (!own) return;
  // The same devices a room being made takes in with its first members.
  const std::vector<Id16> candidates =
      own_devices_to_add(*own, session.identity().account.own_devices, session.identity().device_id);
  if (candidates.empty()) return;

  std::stable_sort(rooms.begin(), rooms.end(), [](const GroupRecord& a, const GroupRecord& b) {
    return kind_rank(a.kind_index()) < kind_rank(b.kind_index());
  });

  // The other devices learn which of these rooms this device is in.
  tell_own_joins(engine, session, *own, rooms, stop);
  if (relay_counter_moved(engine, relay_mark)) return;

  GroupSteps& groups = engine.group_steps();
  storage::Store& store = *session.identity().store;
  for (const GroupRecord& record : rooms) {
    auto missing = groups.own_devices_missing_from_group(engine, session, record, identity, candidates);
    if (!missing) continue;
    const uint64_t now = engine.now_ms();
    std::vector<Id16> due;
    for (const Id16& device : *missing) {
      if (own_device_retry_due(engine, session, record.room, device, now)) due.push_back(device);
    }
    if (!due.empty()) {
      auto added = bring_own_devices_into_group(engine, session, events, record.room, identity, due, stop);
      if (added || is_nothing_to_do(added.error())) {
        // Notes of the devices' earlier leaves no longer count.
        const std::optional<uint64_t> epoch = added ? groups.group_epoch(engine, session, record.room) : std::nullopt;
        for (const Id16& device : due) {
          forget_own_device_retry(engine, session, record.room, device);
          if (epoch) {
            note_own_device_added(store, record.room, device, *epoch,
                                  own_epoch_authenticator(engine, session, record.room, *epoch));
          }
        }
      } else {
        for (const Id16& device : due) (void)note_own_device_retry(engine, session, record.room, device, now);
        if (relay_counter_moved(engine, relay_mark)) return;
      }
    }

    // A device with a leaf counts as in the room once it told this device
    // it joined. One that has not gets the back-off's first wait to do so
    // (a Welcome may be on its way, its device offline); then its leaf is
    // removed and the device added again from a fresh key package, in one
    // commit, and each such repair waits longer than the one before.
    auto ghosts = groups.own_devices_not_joined(engine, session, record, identity, candidates);
    if (!ghosts) continue;
    std::vector<Id16> repair;
    for (const Id16& device : candidates) {
      if (contains(*missing, device)) continue;
      const bool ghost = contains(*ghosts, device);
      const bool waiting = has_own_device_retry(engine, session, record.room, device);
      if (!ghost) {
        if (waiting) forget_own_device_retry(engine, session, record.room, device);
        continue;
      }
      if (!waiting) {
        (void)note_own_device_retry(engine, session, record.room, device, now);
        continue;
      }
      if (own_device_retry_due(engine, session, record.room, device, now)) repair.push_back(device);
    }
    if (repair.empty()) continue;
    auto repaired = repair_own_devices_in_group(engine, session, events, record.room, identity, repair, stop);
    for (const Id16& device : repair) {
      if (repaired) {
        note_own_device_added(store, record.room, device, *repaired,
                              own_epoch_authenticator(engine, session, record.room, *repaired));
      }
      (void)note_own_device_retry(engine, session, record.room, device, now);
    }
    if (!repaired && relay_counter_moved(engine, relay_mark)) return;
  }
}

EngineResult<uint64_t> repair_own_devices_in_group(Engine& engine, UnlockedSession& session,
                                                   std::vector<EngineEvent>& events, const Id16& room,
                                                   const Key32& identity, const std::vector<Id16>& due,
                                                   std::stop_token stop) {
  GroupSteps& groups = engine.group_steps();
  std::vector<Bytes> kept = ORV_TRY(claim_packages_of(engine, session, identity, due, stop));
  return groups.replace_own_device_leaves(engine, session, events, room, identity, due, std::move(kept), stop);
}

EngineResult<void> bring_own_devices_into_group(Engine& engine, UnlockedSession& session,
                                                std::vector<EngineEvent>& events, const Id16& room,
                                                const Key32& identity, const std::vector<Id16>& due,
                                                std::stop_token stop) {
  GroupSteps& groups = engine.group_steps();
  std::vector<Bytes> kept = ORV_TRY(claim_packages_of(engine, session, identity, due, stop));
  return groups.commit_group_change(engine, session, events, room, {identity}, std::move(kept),
                                    stop);
}

}  // namespace orv::engine
