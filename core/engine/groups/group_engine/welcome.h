// Joining a group from a Welcome that arrived in the mailbox: who may bring
// this device into a group, the join itself, and the group's record stored
// with the MLS state in one transaction.
//
// Runs inside the mailbox pass with the engine's session lock held.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/hub/events.h"
#include "core/records/group.h"
#include "core/records/names.h"

namespace orv::engine {

class Engine;
class UnlockedSession;

// A Welcome names its group in at most this many bytes.
inline constexpr size_t kMaxGroupNameBytes = 100;

// WelcomeSender: the envelope's sender as the mailbox pass checked it.
struct WelcomeSender {
  records::Key32 identity{};
  records::Id16 device{};
};

// WelcomeOutcome: kHandled acknowledges the item and emits `events`;
// kIgnored acknowledges it with nothing changed; kRetry (a storage failure)
// leaves it for a later pass.
struct WelcomeOutcome {
  enum class Kind { kHandled, kIgnored, kRetry };
  Kind kind = Kind::kIgnored;
  std::vector<EngineEvent> events;
};

// join_group_from_welcome admits the sender (another device of this
// account; an established friend; for a server's group, the inviter of a
// pending join at most 7 days old), refuses over-long names and channels,
// leaves a group already held alone unless another device of this identity
// sent the Welcome (to a later epoch on the same stream, or to any group
// when the one held came from someone else's Welcome, or was joined before
// joins were recorded and not made here), replaces a left
// one, joins the MLS
// group at the engine clock's second and keeps it only when it is the
// payload's room, its signer is the sender and it is active. A Welcome the
// MLS layer cannot open is kHandled with one WelcomeUnreadable, or quietly
// kIgnored when this device holds a (left) record of the room already.
WelcomeOutcome join_group_from_welcome(Engine& engine, UnlockedSession& session, const WelcomeSender& sender,
                                       const records::OutboxItem& payload);

}  // namespace orv::engine
