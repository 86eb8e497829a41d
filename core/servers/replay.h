// Replaying a whole server log into its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <set>
#include <span>
#include <vector>

#include "core/base/bytes.h"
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
// of the entries that took effect in the order they were placed (the
// Create's 0 first), whether the replay stopped at the requested head, who
// the applied entries leave kicked (note_kick_or_admission over them), and
// the order's digest: BLAKE3 derive-key under "orvane/v1/server-order"
// chained over the heads of the applied entries from an all-zero start.
// The digest is what names a resolved state: two devices holding the same
// entries reach the same digest, and the same digest means the same
// entries took effect in the same order. The state's head alone does not:
// it is only the last applied entry.
struct ReplayOutcome {
  records::ServerState state;
  std::vector<RefusedEntry> refused;
  std::vector<size_t> applied;
  bool reached = false;
  std::set<Key32> kicked;
  Key32 order_digest{};
  // last_placed is the head of the entry placed last, applied or refused
  // (the Create's when it is alone).
  Key32 last_placed{};
};

// is_power_op: an operation that can take away or give someone's ability
// to act (roles, overrides, kicks, bans, unbans, admissions); the replay
// places these first and lets them hold others back.
bool is_power_op(const records::SignedServerOp& op);

// ReplayOptions: `verify` checks every signature (a log this device stored,
// checked as it came in, may skip it). `settled_through` is read by
// nothing any more: the order is fixed by the entries alone.
struct ReplayOptions {
  uint64_t settled_through = 0;
  bool verify = true;
};

// replay_server_log replays a log. An entry is identified by the head it
// makes (its id), which its signed bytes alone fix; the seq the relay gave
// it is kept for the store and never read for the order, so the same
// entry served twice is one entry and two entries at one seq are two.
// Every entry names the head it builds on, so the entries form a tree from
// the Create, and may name other heads its author held (also_seen). An
// entry's past is what it built on and named, and theirs in turn. They are
// placed in one order that the set of entries alone fixes, and each is
// judged where it lands, against the state everything placed before it
// left: nothing is refused for lying on another branch. The order is a
// walk in which an entry is ready once the entry it builds on and every
// entry it names as seen are placed (a head named as seen that no entry
// makes is passed over: naming more only places one's own entry later); with one ready entry it is next, else among the ready ones:
// one not held back, then a power entry (roles, overrides, kicks, bans,
// unbans, admissions), then the author's rank in the running state
// (owner, admin, anyone), then a removal before anything else, then the
// smaller id. "Did not see" is "neither lies in the other's past", however
// far apart in the log the two lie. A ready entry is held back (until the
// holder is placed):
//   - any entry by a revocation (Unassign, Kick, Ban) of its author that
//     it did not see: an act concurrent with its author's demotion, kick
//     or ban comes after it and is judged on a state without the author's
//     standing;
//   - a grant (Assign, Unban, Admit) by a revocation of its target that it
//     did not see: the revocation goes first and has the last word, and a
//     grant it did not see to a member it took something from is refused
//     (34) wherever it lands;
//   - an entry that is not a power entry by any power entry it did not see
//     that itself waits for nothing: moderation comes before what it
//     governs, and a revoked member's power entries hold nothing back.
// A revocation of the owner holds nothing: the rules refuse it anyway.
// When every ready entry is held back, the ready revocations that hold
// each other back (two admins kicking each other, each on a head before
// the other's kick) are placed together, each judged on the state before
// any of them, so both stand; with no such cycle the best goes.
// An author kicked in the running state (and not admitted since) is
// refused (33), as the rules refuse a banned one.
// The id, which an author can grind, only orders entries of equal rank
// that neither waits for; it never decides which others take effect.
// One naming a head no entry makes fails the replay (kUnknownHead). With a
// stop head the replay ends once the entry making it took effect there:
// the state right after it, and only the refusals placed before it.
Result<ReplayOutcome, ReplayError> replay_server_log(std::span<const ServerLogEntry> entries,
                                                     const std::optional<Key32>& stop = std::nullopt,
                                                     const ReplayOptions& options = {});

// ServerLogIndex: one log in log order with what every replay and every
// walk of it works out per entry before anything else: the payload each
// entry's signature covers, the head each entry makes on the head it names,
// and which entry first makes each head. A caller that replays one growing
// log again and again (a pass taking forks) keeps one and pays the
// encoding and hashing once per entry instead of once per replay. Nothing
// is verified here: the entries must be ones whose signatures were checked
// as they came in. Not thread-safe.
class ServerLogIndex {
 public:
  ServerLogIndex() = default;
  explicit ServerLogIndex(std::vector<ServerLogEntry> entries) { assign(std::move(entries)); }

  // assign replaces the log with `entries`, in their order.
  void assign(std::vector<ServerLogEntry> entries);
  // push_back adds one entry after the others; pop_back takes the last one
  // away again (the log must not be empty).
  void push_back(ServerLogEntry entry);
  void pop_back();

  std::span<const ServerLogEntry> entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // made is the head entry i makes on the head it names
  // (next_server_log_head of its prev_head), the Create's included.
  const Key32& made(size_t i) const { return made_[i]; }
  // payload is the bytes entry i's signature covers.
  const Bytes& payload(size_t i) const { return payloads_[i]; }
  // maker is the first entry in log order that makes `head`, if any.
  std::optional<size_t> maker(const Key32& head) const;
  // sole_tip is the head of the log's last entry when the log is one chain
  // (no head is named by two different entries): an entry built on it is
  // then placed last by any replay, so applying it on the replayed state
  // is the replay.
  std::optional<Key32> sole_tip() const;
  // tips are the heads the log's entries make that no entry builds on or
  // names as seen, in byte order: what an author holding this log saw last.
  std::vector<Key32> tips() const;
  // named: some entry of the log builds on `head` or names it as seen. An
  // entry that makes a head the log already names lies before whatever
  // named it, so it is not placed last.
  bool named(const Key32& head) const { return named_.contains(head); }
  // kicked_identities and removed_by answer as the free functions of the
  // same names over entries(), without signature checks.
  std::optional<std::set<Key32>> kicked_identities(const Key32& head) const;
  std::optional<Key32> removed_by(const Key32& head, const Key32& member) const;

 private:
  void index_last();

  std::vector<ServerLogEntry> entries_;
  std::vector<Bytes> payloads_;
  std::vector<Key32> made_;
  // dup_: the entry makes a head an earlier one made (the same entry again).
  std::vector<bool> dup_;
  std::map<Key32, size_t> maker_;
  // How many different entries build on each head, how many heads two or
  // more build on, how many name each head at all (built on or seen), and
  // the heads no entry names.
  std::map<Key32, size_t> child_count_;
  size_t forks_ = 0;
  std::map<Key32, size_t> named_;
  std::set<Key32> tips_;
};

// replay_server_log over an index replays its entries as the span form does
// with options.verify false (the index's entries were checked before);
// options.verify is not looked at.
Result<ReplayOutcome, ReplayError> replay_server_log(const ServerLogIndex& log,
                                                     const std::optional<Key32>& stop = std::nullopt,
                                                     const ReplayOptions& options = {});

// replay_server_log_for replays the whole log and gives its state when it
// is the expected server's, else ReplayError 2.
Result<records::ServerState, ReplayError> replay_server_log_for(const Id16& expected,
                                                                std::span<const ServerLogEntry> entries);

// replay_server_log_to gives the state right after the stop head was
// reached, or nullopt when the log never reaches it.
Result<std::optional<records::ServerState>, ReplayError> replay_server_log_to(
    std::span<const ServerLogEntry> entries, const Key32& stop);

// ServerLogCursor replays one log forward entry by entry, with the checks
// of replay_server_log, so that the states at several of its heads cost one
// pass together when they are asked for in log order. Each entry is applied
// on the head it names, whichever branch that is (the state there is
// rebuilt along that branch when the cursor was on another), so the state
// at a head is the one right after the entry that made it, whether or not
// its branch won a fork; an entry naming a head no entry made counts as
// refused. It never goes back: a head the cursor has passed is no longer
// reachable through it. The entries must outlive the cursor. Not
// thread-safe.
class ServerLogCursor {
 public:
  explicit ServerLogCursor(std::span<const ServerLogEntry> entries) : entries_(entries) {}

  // advance_to replays up to and including entry `index` and gives the
  // state there when that entry (or the Create, for 0) took effect and its
  // head is `head`; nullptr when the entry lies behind the cursor, past the
  // log, was refused, produced another head, or the replay failed (a
  // failed replay serves nothing more).
  const records::ServerState* advance_to(size_t index, const Key32& head);

  // kicked is who the entries replayed so far leave kicked on the branch
  // of the last one (note_kick_or_admission over those that took effect).
  const std::set<Key32>& kicked() const { return kicked_; }

  // entries_replayed counts the entries this cursor has checked and
  // applied (or refused), the Create included: its whole cost.
  size_t entries_replayed() const { return replayed_; }

 private:
  bool step();

  std::span<const ServerLogEntry> entries_;
  std::optional<records::ServerState> genesis_;
  // Every head an entry made on its branch: the entry and the head it built on.
  std::map<Key32, std::pair<size_t, Key32>> made_;
  std::optional<records::ServerState> state_;
  std::set<Key32> kicked_;
  size_t next_ = 0;          // index of the next entry to replay
  bool last_applied_ = false;  // whether entry next_ - 1 took effect
  bool failed_ = false;
  size_t replayed_ = 0;
};

// note_kick_or_admission moves `kicked` past one entry that took effect:
// a Kick adds its member, an Admit takes its member out again. A kick takes
// no bit away (permissions are not tied to membership), so whoever judges
// what a member may still do asks this besides the state.
void note_kick_or_admission(std::set<Key32>& kicked, const records::SignedServerOp& op);

// kicked_identities gives the identities that an entry of `entries` kicked
// and that no later admission brought back, counting only the entries that
// took effect, in the replay's order, up to the one that produced `head`;
// nullopt when the replay never reaches `head`. `entries` is a log as a
// member stores it (every entry, refused ones included), whose signatures
// were checked as they came in: none is checked again. `head` must be a
// head a replay reached (a state's head).
std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries, const Key32& head);

// removed_by gives the author of the last entry, among those that took
// effect up to `head` (told apart as kicked_identities does), that kicked
// or banned `member`, unless a later one admitted `member` again; nullopt
// when there is none or the log never reaches `head`.
std::optional<Key32> removed_by(std::span<const ServerLogEntry> entries, const Key32& head, const Key32& member);

}  // namespace orv::servers
