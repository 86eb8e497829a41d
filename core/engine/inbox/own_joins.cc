/*
 * Lets the devices of one account tell each other which rooms they hold an active MLS group for.
 * On the sending side, tell_own_joins collects the rooms not yet told under the current device
 * list version, sends them as one note and then records what was told. On the receiving side,
 * apply_own_joined_note stores a row per room and device, and own_device_has_joined compares that
 * row with the epoch note_own_device_added wrote into it. All progress lives in the store's
 * key-value namespaces, so a call picks up where an earlier one stopped.
 */
#include "core/engine/inbox/own_joins.h"

#include <algorithm>

#include "core/engine/dms/own_copies.h"
#include "core/engine/dms/send.h"
#include "core/engine/engine.h"
#include "core/engine/groups/group_handle.h"
#include "core/engine/groups/mls_state.h"
#include "core/engine/unlocked_session.h"
#include "core/records/compact.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

// The label and the zero byte form a fixed prefix that decode_own_joined_note checks before it
// parses anything. Field order and widths must stay in step with the decoder, since both ends of
// the exchange rely on them.
Bytes encode_own_joined_note(const OwnJoinedNote& note) {
  records::CompactWriter w;
  w.fixed(as_bytes(kOwnJoinedNoteLabel));
  w.u8(0);
  records::write_sequence(w, note.rooms, [](records::CompactWriter& out, const OwnJoinedRoom& r) {
    out.fixed(r.room);
    out.u64(r.epoch);
  });
  return std::move(w).take();
}

std::optional<OwnJoinedNote> decode_own_joined_note(ByteView bytes) {
  const ByteView label = as_bytes(kOwnJoinedNoteLabel);
  // The size test comes first: it keeps both the label comparison and the read of the byte behind
  // the label inside the buffer.
  if (bytes.size() < label.size() + 1 || !std::equal(label.begin(), label.end(), bytes.begin()) ||
      bytes[label.size()] != 0) {
    return std::nullopt;
  }
  records::CompactReader r(bytes.subspan(label.size() + 1));
  auto rooms = records::read_sequence(r, [](records::CompactReader& in) -> records::CompactResult<OwnJoinedRoom> {
    OwnJoinedRoom room;
    room.room = ORV_TRY(in.fixed_array<16>());
    room.epoch = ORV_TRY(in.u64());
    return room;
  });
  // Bytes left over after the last room make the whole note invalid, so a note is taken complete
  // or not at all.
  if (!rooms || !r.at_end()) return std::nullopt;
  return OwnJoinedNote{std::move(rooms).value()};
}

void OwnDeviceJoin::encode(records::CompactWriter& w) const {
  w.boolean(joined);
  w.u64(joined_epoch);
  w.u64(added_epoch);
}

records::CompactResult<OwnDeviceJoin> OwnDeviceJoin::decode(records::CompactReader& r) {
  OwnDeviceJoin row;
  row.joined = ORV_TRY(r.boolean());
  row.joined_epoch = ORV_TRY(r.u64());
  row.added_epoch = ORV_TRY(r.u64());
  return row;
}

void OwnJoinTold::encode(records::CompactWriter& w) const {
  w.u64(epoch);
  w.u64(list_version);
}

records::CompactResult<OwnJoinTold> OwnJoinTold::decode(records::CompactReader& r) {
  OwnJoinTold row;
  row.epoch = ORV_TRY(r.u64());
  row.list_version = ORV_TRY(r.u64());
  return row;
}

namespace {

// A failed read, a missing row and a row that does not decode all come back as nullopt; callers go
// on as if nothing had been stored.
std::optional<OwnDeviceJoin> read_join(storage::Store& store, const records::Id16& room,
                                       const records::Id16& device) {
  auto value = store.kv_get(kOwnJoinedNs, storage::pair_id_bytes(room, device));
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnDeviceJoin::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

std::optional<OwnJoinTold> read_told(storage::Store& store, ByteView key) {
  auto value = store.kv_get(kOwnJoinToldNs, key);
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnJoinTold::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace

// A join counts only if it is at least as new as the last add. Joined at 5 and added at 4 gives
// true; adding the device again at epoch 8 gives false until a note with epoch 8 or higher
// arrives.
bool own_device_has_joined(storage::Store& store, const records::Id16& room, const records::Id16& device) {
  const std::optional<OwnDeviceJoin> row = read_join(store, room, device);
  return row && row->joined && row->joined_epoch >= row->added_epoch;
}

// The row's presence is the answer; its value is not looked at. A failed read counts as no.
bool own_device_tells_joins(storage::Store& store, const records::Id16& device) {
  auto value = store.kv_get(kOwnJoinDevicesNs, device);
  return value && value->has_value();
}

void note_own_device_added(storage::Store& store, const records::Id16& room, const records::Id16& device,
                           uint64_t epoch) {
  OwnDeviceJoin row = read_join(store, room, device).value_or(OwnDeviceJoin{});
  // Only the add epoch changes. The joined fields stay, so an earlier join is outdated by
  // comparison, not erased.
  row.added_epoch = epoch;
  (void)store.kv_put(kOwnJoinedNs, storage::pair_id_bytes(room, device), row.to_versioned());
}

// Even a note without rooms marks the device as one that tells its joins. A failed write stops the
// loop and leaves the earlier rows in place; applying the same note again skips those and finishes
// the rest.
EngineResult<void> apply_own_joined_note(storage::Store& store, const records::Id16& device,
                                         const OwnJoinedNote& note) {
  if (!own_device_tells_joins(store, device) && !store.kv_put(kOwnJoinDevicesNs, device, Bytes{1})) {
    return Err(EngineError::storage());
  }
  for (const OwnJoinedRoom& told : note.rooms) {
    OwnDeviceJoin row = read_join(store, told.room, device).value_or(OwnDeviceJoin{});
    // Epochs only move forward: with 5 stored, a late or repeated note saying 3 or 5 is skipped,
    // while 7 replaces it.
    if (row.joined && row.joined_epoch >= told.epoch) continue;
    row.joined = true;
    row.joined_epoch = told.epoch;
    if (!store.kv_put(kOwnJoinedNs, storage::pair_id_bytes(told.room, device), row.to_versioned())) {
      return Err(EngineError::storage());
    }
  }
  return Ok();
}

void forget_own_join_told(storage::WriteBatch& batch, const records::Id16& room) {
  // The deletion takes effect with the caller's batch. Without its told row, an active room goes
  // into the next note again.
  batch.add_delete(kOwnJoinToldNs, room);
}

void tell_own_joins(Engine& engine, UnlockedSession& session, const records::DeviceList& own,
                    const std::vector<GroupRecord>& rooms, std::stop_token stop) {
  storage::Store& store = *session.identity().store;
  const std::optional<OwnDeviceRetry> wait = read_own_queue_wait(store, kOwnJoinWaitNs);
  // After a failed send, calls return here until the stored time has come.
  if (wait && wait->next_at_ms > engine.now_ms()) return;

  OwnJoinedNote note;
  std::optional<MlsContext> context;
  for (const GroupRecord& record : rooms) {
    if (record.state != GroupState::kActive) continue;
    const std::optional<OwnJoinTold> told = read_told(store, record.room);
    // The list version decides, not the epoch: a room told under version 9 is told again under
    // version 10, but not because its group moved to a later epoch.
    if (told && told->list_version >= own.version) continue;
    // Loaded at the first room that needs it and then shared by the rest, so a call with nothing
    // new to tell does not load it.
    if (!context) {
      auto loaded = load_mls_context(engine, session);
      if (!loaded) return;
      context.emplace(std::move(loaded).value());
    }
    auto group = load_mls_group(*context, record.room);
    // A room skipped here gets no told row, so a later call tries it again.
    if (!group || !group->active()) continue;
    note.rooms.push_back(OwnJoinedRoom{record.room, group->epoch()});
  }
  // A device with no room to tell still tells, once per list version,
  // that it tells its joins, once another device told it of a room (there
  // is then a room it may have been meant to join).
  const std::optional<OwnJoinTold> spoke = read_told(store, as_bytes(kOwnJoinSpokeKey));
  const bool speak = !spoke || spoke->list_version < own.version;
  if (note.rooms.empty()) {
    if (!speak) return;
    auto heard = store.kv_list(kOwnJoinDevicesNs);
    if (!heard || heard->empty()) return;
  }

  const Bytes plaintext = encode_own_joined_note(note);
  // A failure writes no told rows; the next attempt after the wait builds the note afresh from the
  // rooms' state at that time.
  if (send_to_own_devices_under(engine, session, own, std::nullopt, plaintext, stop) == OwnCopySent::kFailed) {
    note_own_queue_failure(store, kOwnJoinWaitNs, engine.now_ms());
    return;
  }
  for (const OwnJoinedRoom& told : note.rooms) {
    // A row not written tells the room again next time, which costs one
    // more note.
    (void)store.kv_put(kOwnJoinToldNs, told.room, OwnJoinTold{told.epoch, own.version}.to_versioned());
  }
  // A note with rooms also counts as having spoken. Only the list version of this row is read
  // back, so its epoch is simply 0.
  if (speak) (void)store.kv_put(kOwnJoinToldNs, as_bytes(kOwnJoinSpokeKey), OwnJoinTold{0, own.version}.to_versioned());
  if (wait) end_own_queue_wait(store, kOwnJoinWaitNs);
}

}  // namespace orv::engine
