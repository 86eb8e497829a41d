// Own devices into groups: every active group room gets a leaf for each of
// the account's other devices. Run once per dispatcher pass; a device whose
// addition fails is tried again after a growing wait (own_device_retry.h).
//
// Runs with the engine's session lock held by its caller and the unlocked
// session handed over for the whole call.
#pragma once

#include <stop_token>
#include <string_view>
#include <vector>

#include "core/engine/hub/engine.h"

namespace orv::engine {

// bring_own_devices_into_groups works the active rooms, servers' own groups
// first, then group conversations, then channels (a stable order), so a
// device added to a server's own group reaches its channels in the same
// step. Candidates are the own list's active devices that neither that
// list nor the cached own list revokes, this device excepted; the step
// ends without touching a room when the own list cannot be had or is older
// than the cached copy, or there is no candidate.
//
// For each room the missing candidates whose retry time has come are added
// in one commit; success (or nothing left to add) deletes their retry rows,
// any other failure advances them, after which a relay request that failed
// to reach the relay ends the step. Nothing is reported.
//
// Before the rooms, this device tells the other devices which of the rooms
// it is in (own_joins.h, tell_own_joins). In each room, after the missing
// candidates, a candidate that holds a leaf but never told this device it
// joined (a "ghost": its Welcome was lost or did not open) starts a retry
// row the first time it is seen; once the row is due and the device has
// still not told, its leaf is removed and the device added again from a
// fresh key package in one commit (repair_own_devices_in_group), whether
// or not that succeeds the row is advanced, so that repairs of a device
// that stays silent (offline) wait longer each time. A device that told
// loses its row. Each commit here that adds a device records its epoch, so
// that only notes of that epoch or later count for the new leaf.
// Conversations and servers' own groups only (GroupSteps::
// own_devices_not_joined); only rooms this device holds as Active are
// worked, so a room its identity left is never touched.
void bring_own_devices_into_groups(Engine& engine, UnlockedSession& session,
                                   std::vector<EngineEvent>& events, std::stop_token stop = {});

// bring_own_devices_into_group claims the own identity's key packages and
// keeps, in order, those that parse whole as MLS key packages, whose leaf
// credential checks out, and that are bound to the own identity and one of
// the due devices; none kept is NoDeviceToReach, else the result of
// committing them with the own identity as the only member named.
EngineResult<void> bring_own_devices_into_group(Engine& engine, UnlockedSession& session,
                                                std::vector<EngineEvent>& events, const Id16& room,
                                                const Key32& identity, const std::vector<Id16>& due,
                                                std::stop_token stop = {});

// repair_own_devices_in_group claims the own identity's key packages as
// bring_own_devices_into_group does and has the due devices' leaves
// replaced by them in one commit; the epoch the commit led to.
EngineResult<uint64_t> repair_own_devices_in_group(Engine& engine, UnlockedSession& session,
                                                   std::vector<EngineEvent>& events, const Id16& room,
                                                   const Key32& identity, const std::vector<Id16>& due,
                                                   std::stop_token stop = {});

}  // namespace orv::engine
