// Telling the identity's other devices which groups this device has joined:
// the sending half of the join notes, whose layout and rows are
// own_devices/own_join_rows.h.
//
// Called under the engine's session lock; blocking store reads and relay
// requests.
#pragma once

#include <cstdint>
#include <stop_token>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/state/own_devices/own_join_rows.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/records/devices.h"
#include "core/records/names.h"

namespace orv::engine {

// own_epoch_authenticator is the authenticator of this device's group of
// room when it is at `epoch`; empty otherwise, or when it cannot be read.
Bytes own_epoch_authenticator(Engine& engine, UnlockedSession& session, const records::Id16& room, uint64_t epoch);

// tell_own_joins sends, under `own` (this identity's verified device list),
// one note naming every active room in `rooms` whose group is active and
// that was not told yet under a list of this version (a note naming none
// when this device sent none under this version yet and another device
// told it of a room). Sent, or no other
// device to send it to: the told rows are written. Failed: the queue waits
// (doubling) before a later pass tries again. Never fails.
void tell_own_joins(Engine& engine, UnlockedSession& session, const records::DeviceList& own,
                    const std::vector<GroupRecord>& rooms, std::stop_token stop);

}  // namespace orv::engine
