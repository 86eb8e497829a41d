// The unattended upkeep of one group room: a leave this device asked for is
// posted again until the group holds it; member devices that their
// identity's signed list no longer carries, leaves without a verified
// identity and members the linked server no longer admits are removed by
// one commit; otherwise the pending proposals are committed by the one
// remaining member with the lowest leaf.
//
// Functions here run with the engine's session lock held by their caller,
// relay requests included.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/engine/hub/events.h"
#include "core/engine/hub/room_records/group_records.h"
#include "core/engine/groups/group_engine/mls_state.h"
#include "core/mls/group.h"
#include "core/records/devices.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// A kept device list spares the relay request while it is younger than
// this; a list this old or older is fetched again.
inline constexpr uint64_t kDeviceListFreshMs = 3'600'000;

// LeafMember is one occupied leaf as the upkeep sees it: its index, the
// bytes that name it in a leaf removal (its credential's identity bytes)
// and, when the credential checks out, the identity and device it binds.
struct LeafMember {
  uint32_t leaf = 0;
  Bytes key;
  std::optional<storage::LeafBinding> binding;
};

// group_leaf_members lists every occupied leaf in leaf order, unbound ones
// included.
std::vector<LeafMember> group_leaf_members(const mls::Group& group);

// fresh_kept_list is the identity's kept list when it was fetched less
// than kDeviceListFreshMs before now (a fetch time ahead of now counts as
// age 0); none when absent, unreadable, undecodable or stale.
std::optional<records::DeviceList> fresh_kept_list(UnlockedSession& session, const records::Key32& identity,
                                                   uint64_t now_ms);

// device_on_list: active on the list and not revoked on it.
bool device_on_list(const records::DeviceList& list, const records::Id16& device);

// lowest_remaining_leaf is the lowest leaf among the members that the
// group's pending proposals neither remove nor leave without their
// identity (every leaf of an identity one removed leaf binds is passed
// over); none when no member remains.
std::optional<uint32_t> lowest_remaining_leaf(const mls::Group& group);

// post_leave_proposal makes this device's self-removal proposal in the
// loaded group, stores the MLS state with it and posts it to the group's
// stream under the current epoch's post secret. Crypto when the proposal
// or the secrets cannot be made, Storage when the state cannot be
// written; a relay failure is converted.
Result<void, records::EngineError> post_leave_proposal(Engine& engine, UnlockedSession& session,
                                                       const GroupRecord& record, MlsContext& context,
                                                       mls::Group& group, std::stop_token stop = {});

// process_pending_groups works the room once. No record, a left room or an
// inactive group is success with nothing done. A change this device began
// and never finished (its process killed) is settled first
// (settle_interrupted_change). Leaving: the leave proposal
// is posted again unless the group's pending proposals already remove this
// device. Active: the members are checked in leaf order (unbound leaves are
// removed unlooked-at; a fresh kept list decides when it carries the
// device; otherwise the list is fetched once per identity and call, and a
// member whose list cannot be had stays), then the linked server's check
// adds its names; any name found is removed in one commit of at most
// kCommitAttempts attempts with no Welcome. With none, the lowest remaining
// leaf commits the pending proposals when it is this device's. A commit
// left with nothing to do is InvalidInput "nothing to do". Events of the
// catch-ups are appended to `events`.
Result<void, records::EngineError> process_pending_groups(Engine& engine, UnlockedSession& session,
                                                          const records::Id16& room,
                                                          std::vector<EngineEvent>& events,
                                                          std::stop_token stop = {});

}  // namespace orv::engine
