#include "core/engine/state/own_devices/own_join_rows.h"

#include <algorithm>

#include "core/records/compact.h"
#include "core/storage/upkeep.h"

namespace orv::engine {

using records::EngineError;

namespace {

// The byte after the label: 0 for the earlier, unbound layout.
constexpr uint8_t kUnboundNote = 0;
constexpr uint8_t kBoundNote = 1;

// The values of kv "own-joined-devices".
constexpr uint8_t kTellsJoins = 1;
constexpr uint8_t kBindsJoins = 2;

}  // namespace

Bytes encode_own_joined_note(const OwnJoinedNote& note) {
  records::CompactWriter w;
  w.fixed(as_bytes(kOwnJoinedNoteLabel));
  w.u8(note.bound ? kBoundNote : kUnboundNote);
  records::write_sequence(w, note.rooms, [&note](records::CompactWriter& out, const OwnJoinedRoom& r) {
    out.fixed(r.room);
    out.u64(r.epoch);
    if (note.bound) out.bytes(r.authenticator);
  });
  return std::move(w).take();
}

std::optional<OwnJoinedNote> decode_own_joined_note(ByteView bytes) {
  const ByteView label = as_bytes(kOwnJoinedNoteLabel);
  if (bytes.size() < label.size() + 1 || !std::equal(label.begin(), label.end(), bytes.begin())) {
    return std::nullopt;
  }
  const uint8_t layout = bytes[label.size()];
  if (layout != kUnboundNote && layout != kBoundNote) return std::nullopt;
  const bool bound = layout == kBoundNote;
  records::CompactReader r(bytes.subspan(label.size() + 1));
  auto rooms =
      records::read_sequence(r, [bound](records::CompactReader& in) -> records::CompactResult<OwnJoinedRoom> {
        OwnJoinedRoom room;
        room.room = ORV_TRY(in.fixed_array<16>());
        room.epoch = ORV_TRY(in.u64());
        if (bound) room.authenticator = ORV_TRY(in.bytes());
        return room;
      });
  // A bound note binds every room it names.
  if (rooms && bound) {
    for (const OwnJoinedRoom& room : *rooms) {
      if (room.authenticator.empty()) return std::nullopt;
    }
  }
  if (!rooms || !r.at_end()) return std::nullopt;
  return OwnJoinedNote{std::move(rooms).value(), bound};
}

// Not a plain field list: a row written before the authenticators were
// kept ends after added_epoch, and reads with both empty.
void OwnDeviceJoin::encode(records::CompactWriter& w) const {
  w.boolean(joined);
  w.u64(joined_epoch);
  w.u64(added_epoch);
  w.bytes(joined_authenticator);
  w.bytes(added_authenticator);
}

records::CompactResult<OwnDeviceJoin> OwnDeviceJoin::decode(records::CompactReader& r) {
  OwnDeviceJoin row;
  row.joined = ORV_TRY(r.boolean());
  row.joined_epoch = ORV_TRY(r.u64());
  row.added_epoch = ORV_TRY(r.u64());
  if (!r.at_end()) {
    row.joined_authenticator = ORV_TRY(r.bytes());
    row.added_authenticator = ORV_TRY(r.bytes());
  }
  return row;
}

ORV_FIELD_CODEC(OwnJoinedAt)
ORV_FIELD_CODEC(OwnJoinTold)

namespace {

std::optional<OwnDeviceJoin> read_join(storage::Store& store, const records::Id16& room,
                                       const records::Id16& device) {
  auto value = store.kv_get(kOwnJoinedNs, storage::pair_id_bytes(room, device));
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnDeviceJoin::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

}  // namespace

std::optional<OwnJoinTold> read_own_join_told(storage::Store& store, ByteView key) {
  auto value = store.kv_get(kOwnJoinToldNs, key);
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnJoinTold::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

std::optional<OwnJoinedAt> read_own_joined_at(storage::Store& store, const records::Id16& room) {
  auto value = store.kv_get(kOwnJoinedAtNs, room);
  if (!value || !value->has_value()) return std::nullopt;
  auto row = OwnJoinedAt::from_versioned((*value)->span());
  if (!row) return std::nullopt;
  return *row;
}

bool own_device_has_joined(storage::Store& store, const records::Id16& room, const records::Id16& device,
                           const mls::Group& group) {
  const std::optional<OwnDeviceJoin> row = read_join(store, room, device);
  if (!row || !row->joined || row->joined_epoch < row->added_epoch) return false;
  // A note of the earlier layout binds nothing: it counts as it did.
  if (row->joined_authenticator.empty()) return true;
  const uint64_t told = row->joined_epoch;
  const Bytes& bound = row->joined_authenticator;
  if (!row->added_authenticator.empty() && told == row->added_epoch) return bound == row->added_authenticator;
  const std::optional<OwnJoinedAt> at = read_own_joined_at(store, room);
  if (at && at->epoch == told) return bound == at->authenticator;
  if (group.epoch() == told) return bound == group.epoch_authenticator();
  // The device was added by a commit this device knows, and names an epoch
  // other than that commit's: it joined no group this device holds (or
  // this device has yet to read the commit that added it again).
  if (!row->added_authenticator.empty()) return false;
  // An epoch past the one held here is checked once this device holds it.
  if (told > group.epoch()) return false;
  // Added before this device joined, or before adds were recorded: nothing
  // here to check the note against.
  return true;
}

bool own_device_tells_joins(storage::Store& store, const records::Id16& device) {
  auto value = store.kv_get(kOwnJoinDevicesNs, device);
  return value && value->has_value();
}

void note_own_device_added_in(storage::Store& store, storage::WriteBatch& batch, const records::Id16& room,
                              const records::Id16& device, uint64_t epoch, const Bytes& authenticator) {
  OwnDeviceJoin row = read_join(store, room, device).value_or(OwnDeviceJoin{});
  row.added_epoch = epoch;
  row.added_authenticator = authenticator;
  batch.add_put(kOwnJoinedNs, storage::pair_id_bytes(room, device), row.to_versioned());
}

void note_own_device_added(storage::Store& store, const records::Id16& room, const records::Id16& device,
                           uint64_t epoch, const Bytes& authenticator) {
  storage::WriteBatch batch;
  note_own_device_added_in(store, batch, room, device, epoch, authenticator);
  (void)store.commit_batch(batch);
}

Result<void, records::EngineError> apply_own_joined_note(storage::Store& store, const records::Id16& device,
                                         const OwnJoinedNote& note) {
  auto marked = store.kv_get(kOwnJoinDevicesNs, device);
  // A damaged mark (counted by the store) is as none: the note tells it
  // again, and it is written in the row's place below.
  if (!marked && marked.error() == storage::StoreError::kCorrupt) marked = std::optional<SecretBuffer>();
  if (!marked) return Err(EngineError::storage());
  const bool binds = marked->has_value() && (*marked)->span().size() == 1 && (*marked)->span()[0] == kBindsJoins;
  if (note.bound && !binds) {
    if (!store.kv_put(kOwnJoinDevicesNs, device, Bytes{kBindsJoins})) return Err(EngineError::storage());
  } else if (!marked->has_value() && !store.kv_put(kOwnJoinDevicesNs, device, Bytes{kTellsJoins})) {
    return Err(EngineError::storage());
  }
  // The earlier layout binds nothing: from a device that binds its joins it
  // is the copy for devices of an earlier version.
  if (!note.bound && binds) return Ok();
  for (const OwnJoinedRoom& told : note.rooms) {
    OwnDeviceJoin row = read_join(store, told.room, device).value_or(OwnDeviceJoin{});
    // A later epoch told replaces the row, and so does a bound note naming
    // another group than the row (a device that left a wrong group for the
    // right one tells an epoch of its own, which may be earlier).
    const bool other_group = !told.authenticator.empty() && told.authenticator != row.joined_authenticator;
    if (row.joined && row.joined_epoch >= told.epoch && !other_group) continue;
    row.joined = true;
    row.joined_epoch = told.epoch;
    row.joined_authenticator = told.authenticator;
    if (!store.kv_put(kOwnJoinedNs, storage::pair_id_bytes(told.room, device), row.to_versioned())) {
      return Err(EngineError::storage());
    }
  }
  return Ok();
}

void forget_own_join_told(storage::WriteBatch& batch, const records::Id16& room, const OwnJoinedAt& joined) {
  batch.add_delete(kOwnJoinToldNs, room);
  batch.add_put(kOwnJoinedAtNs, room, joined.to_versioned());
}

}  // namespace orv::engine
