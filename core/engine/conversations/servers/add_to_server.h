// Bringing friends straight into a server: their devices are added to the
// server room by one add commit, without an invite and without an Admit in
// the log; they get the Welcome as friends do, and the log follows it.
//
// Takes the engine's session lock itself and holds it for its whole run,
// relay requests included; any thread, never with that lock held.
#pragma once

#include <stop_token>
#include <vector>

#include "core/base/result.h"
#include "core/records/engine_error.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;

// add_to_server adds `members` to `server`. The server room is caught up
// first; its failure is the call's (and no right is checked). Then: no
// usable room is InvalidInput "room"; a room that is no server room, or a
// server whose log has not arrived, InvalidInput "server"; an identity
// without the invite right NotPermitted. The names are sorted,
// de-duplicated and stripped of present members; none left, or any of them
// banned, is InvalidInput "members" with nobody added. A log longer than a
// newcomer could take in is NotPermitted. The rest is add_group_members
// (friends only: InvalidInput "member"): a newcomer none of whose devices
// can be reached yet (no key package to claim) is left out, the others are
// added all the same, and, when `unreachable` is given, it names who was
// left out (emptied first; empty when everyone was added); all of them
// unreachable is NoDeviceToReach. The catch-ups' events are emitted on
// every path; the Welcome is delivered only after a success, and one that
// cannot be delivered yet stays queued.
Result<void, records::EngineError> add_to_server(Engine& engine, const records::Id16& server,
                                                 std::vector<records::Key32> members, std::stop_token stop = {},
                                                 std::vector<records::Key32>* unreachable = nullptr);

}  // namespace orv::engine
