// The account's identities: the main identity (index 0) and up to two
// burners, each with its own keys, username, device id, store and state
// files. list_identities, create_identity and switch_identity hold the
// session lock for their whole run (creation and switching across every
// relay round trip), so no other operation sees the identity a creation
// makes active for its first sync.
//
// Blocking engine operations for a command worker.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/hub/engine.h"

namespace orv::engine {

// kIdentityLimit: index 0 and two burners.
inline constexpr uint32_t kIdentityLimit = 3;

// IdentitySummary is one identity as the page lists it.
struct IdentitySummary {
  uint32_t index = 0;
  Key32 identity{};
  std::string username;  // empty when no username is known
  bool active = false;
  bool operator==(const IdentitySummary&) const = default;
};

// first_free_identity_index is the lowest value in [begin, end) that is not
// in used, or nullopt.
std::optional<uint32_t> first_free_identity_index(uint32_t begin, uint32_t end, std::span<const uint32_t> used);

// account_state_of is identity index's account state: a copy of the held
// one for the active identity, else read from its state file (a missing
// file gives the empty state). The caller holds the session lock.
EngineResult<identity::AccountState> account_state_of(Engine& engine, const UnlockedSession& session,
                                                      uint32_t index);

// list_identities lists the account's identities in the order of its list.
// A username missing from an identity's own state comes from identity 0's
// map, when this installation holds identity 0.
EngineResult<std::vector<IdentitySummary>> list_identities(Engine& engine);

// create_identity adds a burner with its own username (checked before the
// lock) on a main device: the lowest free index of 0..2, registered with the
// relay by one sync as the new identity, then recorded in the account's list
// and in identity 0's map. The active identity stays active. A failed first
// sync removes the new identity's files and leaves the list as it was.
EngineResult<IdentitySummary> create_identity(Engine& engine, std::string_view username,
                                              std::stop_token stop = {});

// switch_identity acts as identity index from now on (InvalidInput
// "identity" for an index the account's list lacks). The identity being left
// ends its session-bound work, the unlock generation rises, and a sync runs
// as the new identity (its failure only clears online). The choice is not
// stored: the next unlock starts from the lowest index.
EngineResult<SessionInfo> switch_identity(Engine& engine, uint32_t index, std::stop_token stop = {});

}  // namespace orv::engine
