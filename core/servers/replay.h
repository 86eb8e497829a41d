// Replaying a whole server log into its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "core/base/result.h"
#include "core/records/server_state.h"

namespace orv::servers {

using records::Id16;
using records::Key32;
using records::ServerLogEntry;

// ReplayError: what stops a replay; the caller then has no state for the
// log. `index` is the failing entry's position (the Create being 0) for
// codes 3 to 5 and 0 otherwise.
namespace replay_error {
inline constexpr uint32_t kEmpty = 0;
inline constexpr uint32_t kNotCreation = 1;
inline constexpr uint32_t kWrongServer = 2;
inline constexpr uint32_t kBadSignature = 3;
inline constexpr uint32_t kOutOfOrder = 4;
inline constexpr uint32_t kUnknownHead = 5;
}  // namespace replay_error

struct ReplayError {
  uint32_t code = 0;
  size_t index = 0;
  bool operator==(const ReplayError&) const = default;
};

// RefusedEntry: one entry that stayed in the log without taking effect.
struct RefusedEntry {
  uint64_t seq = 0;
  uint32_t code = 0;
  uint32_t detail = 0;
  bool operator==(const RefusedEntry&) const = default;
};

// ReplayOutcome: the state, the refused entries in log order, the indexes
// of the entries that took effect (the Create's 0 first), and whether the
// replay stopped at the requested head.
struct ReplayOutcome {
  records::ServerState state;
  std::vector<RefusedEntry> refused;
  std::vector<size_t> applied;
  bool reached = false;
};

// replay_server_log replays entries in log order. With a stop head it
// returns right after the entry (or the Create) that produced that head;
// only an applied entry can reach it.
Result<ReplayOutcome, ReplayError> replay_server_log(std::span<const ServerLogEntry> entries,
                                                     const std::optional<Key32>& stop = std::nullopt);

// replay_server_log_for replays the whole log and gives its state when it
// is the expected server's, else ReplayError 2.
Result<records::ServerState, ReplayError> replay_server_log_for(const Id16& expected,
                                                                std::span<const ServerLogEntry> entries);

// replay_server_log_to gives the state right after the stop head was
// reached, or nullopt when the log never reaches it.
Result<std::optional<records::ServerState>, ReplayError> replay_server_log_to(
    std::span<const ServerLogEntry> entries, const Key32& stop);

// kicked_identities gives the identities that an entry of `entries` kicked
// and that no later admission brought back. `entries` is a log as a member
// stores it: the entries that took effect, in log order, the Create first.
// With `through`, only the entries up to the one that produced that head
// count, following the chain of heads from the Create (entries off the
// chain are passed over); nullopt when the chain never reaches it. A kick
// takes no bit away (permissions are not tied to membership), so whoever
// judges what a member may still do asks this besides the state.
std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries,
                                                 const std::optional<Key32>& through = std::nullopt);

}  // namespace orv::servers
