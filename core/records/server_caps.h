// Caps and time rules of servers that several sides must agree on: the
// intake that holds and gathers, the upkeep that asks for the log, the
// members that send it in pieces and the state machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::records::server_caps {

// Messages a server record holds while it has no state yet (the log has
// not arrived), and operations it holds once it has one.
inline constexpr size_t kHeldWithoutState = 2'000;
inline constexpr size_t kHeldWithState = 100;
// Bytes those held messages may take together (their versioned sizes), so
// that a few large messages cannot grow a record as much as many small
// ones, and how long they are kept: held messages older than that go,
// whether or not a log came to place them.
inline constexpr size_t kHeldBytesWithoutState = 2 * 1024 * 1024;
inline constexpr size_t kHeldBytesWithState = 256 * 1024;
inline constexpr uint64_t kHeldServerMessageMs = 86'400'000;
// The largest log entry (its versioned SignedServerOp) a member applies,
// holds, stores or replays. Every honest operation is far below it (names
// are short, ids fixed); a larger one is dropped by every member alike, as
// if it had never been posted, so logs stay the same everywhere.
inline constexpr size_t kMaxServerOpBytes = 4096;
// Log entries gathered from pieces before a replay; a piece that would
// pass it is dropped whole.
inline constexpr size_t kGatheredLogEntries = 50'000;
// Entries per log piece.
inline constexpr size_t kLogPieceEntries = 40;
// Heads a state remembers, so operations made against any of them replay.
inline constexpr size_t kRecentHeads = 256;
// Other heads one operation may name as seen besides the one it builds on.
// An author holding more tips names the first ones in byte order; naming fewer only
// places its entry earlier than what it left out.
inline constexpr size_t kMaxAlsoSeen = 16;

// How far a channel post's stamp may lie ahead of the engine clock.
inline constexpr uint64_t kPostAheadMs = 300'000;
// The least time between two requests for the log.
inline constexpr uint64_t kLogRequestIntervalMs = 600'000;
// Life of a held channel post.
inline constexpr uint64_t kHeldChannelPostMs = 86'400'000;

}  // namespace orv::records::server_caps
