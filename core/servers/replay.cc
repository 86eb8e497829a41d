#include "core/servers/replay.h"

#include <algorithm>
#include <functional>
#include <map>

#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/state_machine.h"

namespace orv::servers {

namespace {

// A fork child only competes while the branch it forks from has gone fewer
// than this many heads on: members apply an operation on an older head as
// concurrent only while it is one of their recent heads, so nothing older
// is stored, and a log handed over cannot reopen history deeper than that.
constexpr size_t kForkWindow = records::kMaxRecentHeads;

// rank_at: what decides first between two operations on one head: the
// owner (or a holder of the Owner role) over an admin over anyone else, as
// the state at that head says.
int rank_at(const records::ServerState& s, const Key32& author) {
  if (author == s.owner) return 2;
  auto it = s.member_roles.find(author);
  if (it == s.member_roles.end()) return 0;
  if (it->second.contains(kOwnerRole)) return 2;
  if (it->second.contains(kAdminRole)) return 1;
  return 0;
}

// LogTree: each entry under the head it names, in log order, and the head
// each entry makes. The same operation served twice is two children of one
// head: the rules judge the second as they judged the first, and once the
// first took effect the second is concurrent.
struct LogTree {
  std::vector<Key32> made;
  // Views of payloads the caller keeps for the whole replay.
  std::vector<ByteView> payloads;
  std::map<Key32, std::vector<size_t>> children;
};

// chain_seq_at gives the seq of the entry `depth` heads below `from` along
// the earliest child at each step, or none when the branch is shorter:
// the stream position by which members had moved that far past the fork.
std::optional<uint64_t> chain_seq_at(std::span<const ServerLogEntry> entries, const LogTree& tree, size_t from,
                                     size_t depth) {
  size_t at = from;
  for (size_t d = 1; d < depth; ++d) {
    auto it = tree.children.find(tree.made[at]);
    if (it == tree.children.end() || it->second.empty()) return std::nullopt;
    at = it->second.front();
  }
  return entries[at].seq;
}

}  // namespace

namespace {

// EntryDigest gives entry i's payload and the head it makes (i >= 1), or
// the replay error that stops there.
using EntryDigest = std::function<Result<std::pair<ByteView, Key32>, ReplayError>(size_t)>;

// replay_with is replay_server_log with each entry's payload and head told
// by `digest`, computed on the spot or kept from before.
Result<ReplayOutcome, ReplayError> replay_with(std::span<const ServerLogEntry> entries, const EntryDigest& digest,
                                               const std::optional<Key32>& stop, const ReplayOptions& options) {
  if (entries.empty()) return Err(ReplayError{replay_error::kEmpty, 0});
  if (!std::holds_alternative<records::server_op::Create>(entries[0].op.body.kind)) {
    return Err(ReplayError{replay_error::kNotCreation, 0});
  }
  auto made = server_genesis(entries[0].op, entries[0].seq);
  if (!made.has_value()) {
    if (made.error() == refusal::kBadSignature) return Err(ReplayError{replay_error::kBadSignature, 0});
    return Err(ReplayError{replay_error::kWrongServer, 0});
  }
  ReplayOutcome out;
  out.state = std::move(made).value();
  const uint64_t create_seq = entries[0].seq;

  LogTree tree;
  tree.made.resize(entries.size());
  tree.payloads.resize(entries.size());
  tree.made[0] = out.state.head;
  std::map<Key32, size_t> maker{{out.state.head, 0}};
  uint64_t last_seq = create_seq;
  for (size_t i = 1; i < entries.size(); ++i) {
    const ServerLogEntry& e = entries[i];
    auto digested = digest(i);
    if (!digested.has_value()) return Err(digested.error());
    tree.payloads[i] = digested->first;
    if (e.op.body.server != out.state.id) return Err(ReplayError{replay_error::kWrongServer, 0});
    if (e.seq <= last_seq) return Err(ReplayError{replay_error::kOutOfOrder, i});
    last_seq = e.seq;
    tree.made[i] = digested->second;
    maker.emplace(tree.made[i], i);
    tree.children[e.op.body.prev_head].push_back(i);
  }
  // Every entry must name a head some entry of the log makes; an entry
  // stored before the one it builds on is placed all the same.
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!maker.contains(entries[i].op.body.prev_head)) return Err(ReplayError{replay_error::kUnknownHead, i});
  }

  std::vector<std::optional<RefusedEntry>> refused(entries.size());
  std::vector<bool> on_path(entries.size(), false);
  on_path[0] = true;
  out.applied.push_back(0);

  // From the Create down: at each head, the child that takes effect is
  // chosen by the operations alone, so that every member holding the same
  // entries reaches the same state whatever order the relay served them in.
  // A fork whose children all lie at or below `settled_through` was decided
  // by the stream's order before, and stays decided so.
  size_t at = 0;
  if (stop && *stop == tree.made[0]) out.reached = true;
  while (!out.reached) {
    auto kids_it = tree.children.find(tree.made[at]);
    if (kids_it == tree.children.end()) break;
    const std::vector<size_t>& kids = kids_it->second;
    std::vector<size_t> order;
    if (kids.size() == 1) {
      order = kids;
    } else {
      const bool settled = std::all_of(kids.begin(), kids.end(),
                                       [&](size_t k) { return entries[k].seq <= options.settled_through; });
      // The incumbent: the child the stream's order applies.
      // A refused operation leaves the state as it was, so one copy serves
      // every child tried.
      std::optional<size_t> incumbent;
      records::ServerState trial = out.state;
      for (size_t k : kids) {
        if (internal::apply_on_head(trial, entries[k].op, tree.payloads[k]).has_value()) {
          incumbent = k;
          break;
        }
      }
      if (settled || !incumbent) {
        order = kids;
      } else {
        const std::optional<uint64_t> late = chain_seq_at(entries, tree, *incumbent, kForkWindow);
        order.push_back(*incumbent);
        for (size_t k : kids) {
          if (k == *incumbent) continue;
          // Children that were settled behind the incumbent stay refused;
          // one posted after members had moved a window past the fork was
          // never taken by them.
          if (entries[k].seq <= options.settled_through) continue;
          if (late && entries[k].seq > *late) continue;
          order.push_back(k);
        }
        std::vector<std::pair<int, size_t>> keyed;
        for (size_t k : order) keyed.emplace_back(rank_at(out.state, entries[k].op.signer), k);
        std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
          if (a.first != b.first) return a.first > b.first;
          return tree.made[a.second] < tree.made[b.second];
        });
        order.clear();
        for (const auto& [rank, k] : keyed) order.push_back(k);
      }
    }
    std::optional<size_t> winner;
    for (size_t k : order) {
      // A refused operation leaves the state as it was, so the children are
      // tried on the state at the fork one after another.
      auto v = internal::apply_on_head(out.state, entries[k].op, tree.payloads[k]);
      if (v.has_value()) {
        winner = k;
        break;
      }
      refused[k] = RefusedEntry{entries[k].seq, v.error().code, v.error().detail};
    }
    if (!winner) break;
    on_path[*winner] = true;
    out.applied.push_back(*winner);
    at = *winner;
    if (stop && *stop == tree.made[at]) {
      out.reached = true;
      break;
    }
  }

  // Whatever is neither on the path nor refused by the rules lost a fork,
  // or builds on a branch that did: refused as concurrent.
  const uint64_t upto = out.reached ? entries[out.applied.back()].seq : last_seq;
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].seq > upto) break;
    if (on_path[i]) continue;
    if (!refused[i]) refused[i] = RefusedEntry{entries[i].seq, refusal::kConcurrent, 0};
    out.refused.push_back(*refused[i]);
  }
  out.state.last_seq = upto;
  return out;
}

}  // namespace

Result<ReplayOutcome, ReplayError> replay_server_log(std::span<const ServerLogEntry> entries,
                                                     const std::optional<Key32>& stop, const ReplayOptions& options) {
  // The payloads stay here while the replay reads them through views.
  std::vector<Bytes> payloads(entries.size());
  const EntryDigest digest = [&](size_t i) -> Result<std::pair<ByteView, Key32>, ReplayError> {
    const ServerLogEntry& e = entries[i];
    if (options.verify) {
      auto payload = internal::verified_payload(e.op);
      if (!payload.has_value()) return Err(ReplayError{replay_error::kBadSignature, i});
      payloads[i] = std::move(payload).value();
    } else {
      payloads[i] = records::server_op_payload(e.op.body);
    }
    const Key32 made = next_server_log_head_from_payload(e.op.body.prev_head, payloads[i], e.op);
    return std::make_pair(ByteView(payloads[i]), made);
  };
  return replay_with(entries, digest, stop, options);
}

Result<ReplayOutcome, ReplayError> replay_server_log(const ServerLogIndex& log, const std::optional<Key32>& stop,
                                                     const ReplayOptions& options) {
  const EntryDigest digest = [&](size_t i) -> Result<std::pair<ByteView, Key32>, ReplayError> {
    return std::make_pair(ByteView(log.payload(i)), log.made(i));
  };
  ReplayOptions unverified = options;
  unverified.verify = false;
  return replay_with(log.entries(), digest, stop, unverified);
}

Result<records::ServerState, ReplayError> replay_server_log_for(const Id16& expected,
                                                                std::span<const ServerLogEntry> entries) {
  ReplayOutcome out = ORV_TRY(replay_server_log(entries));
  if (out.state.id != expected) return Err(ReplayError{replay_error::kWrongServer, 0});
  return std::move(out.state);
}

Result<std::optional<records::ServerState>, ReplayError> replay_server_log_to(
    std::span<const ServerLogEntry> entries, const Key32& stop) {
  ReplayOutcome out = ORV_TRY(replay_server_log(entries, stop));
  if (!out.reached) return std::optional<records::ServerState>();
  return std::optional<records::ServerState>(std::move(out.state));
}

bool ServerLogCursor::step() {
  if (failed_ || next_ >= entries_.size()) return false;
  const ServerLogEntry& e = entries_[next_];
  ++replayed_;
  if (next_ == 0) {
    auto genesis = std::holds_alternative<records::server_op::Create>(e.op.body.kind)
                       ? server_genesis(e.op, e.seq)
                       : Result<records::ServerState, uint32_t>(Err(refusal::kWrongServer));
    if (!genesis.has_value()) {
      failed_ = true;
      return false;
    }
    state_ = std::move(genesis).value();
    genesis_ = *state_;
    made_.emplace(state_->head, std::make_pair(size_t{0}, Key32{}));
    last_applied_ = true;
    ++next_;
    return true;
  }
  records::ServerState& s = *state_;
  auto payload = internal::verified_payload(e.op);
  if (!payload.has_value() || e.op.body.server != s.id || e.seq <= s.last_seq) {
    failed_ = true;
    return false;
  }
  if (!made_.contains(e.op.body.prev_head)) {
    // Built on a head no entry made on its branch (one the rules refused):
    // it never takes effect.
    s.last_seq = e.seq;
    last_applied_ = false;
    ++next_;
    return true;
  }
  if (e.op.body.prev_head != s.head) {
    // An entry on another branch: the state (and the kicks) at the head it
    // names, rebuilt along that branch.
    std::vector<size_t> path;
    for (Key32 h = e.op.body.prev_head; h != genesis_->head;) {
      const auto& [index, prev] = made_.at(h);
      path.push_back(index);
      h = prev;
    }
    records::ServerState rebuilt = *genesis_;
    kicked_.clear();
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      const records::SignedServerOp& op = entries_[*it].op;
      (void)internal::apply_on_head(rebuilt, op, records::server_op_payload(op.body));
      note_kick_or_admission(kicked_, op);
    }
    rebuilt.last_seq = s.last_seq;
    s = std::move(rebuilt);
  }
  const Key32 before = s.head;
  last_applied_ = internal::apply_checked(s, e.op, *payload, e.seq).has_value();
  if (last_applied_) {
    note_kick_or_admission(kicked_, e.op);
    made_.emplace(s.head, std::make_pair(next_, before));
  }
  ++next_;
  return true;
}

const records::ServerState* ServerLogCursor::advance_to(size_t index, const Key32& head) {
  if (index + 1 < next_ || index >= entries_.size()) return nullptr;
  while (next_ <= index) {
    if (!step()) return nullptr;
  }
  if (failed_ || !last_applied_ || state_->head != head) return nullptr;
  return &*state_;
}

void note_kick_or_admission(std::set<Key32>& kicked, const records::SignedServerOp& op) {
  if (const auto* k = std::get_if<records::server_op::Kick>(&op.body.kind)) kicked.insert(k->member);
  if (const auto* a = std::get_if<records::server_op::Admit>(&op.body.kind)) kicked.erase(a->member);
}

namespace {

// for_each_effective calls `take` with every entry after the Create that
// took effect up to `head`, in log order; false when the log never reaches
// `head`. The heads chain each entry to the one it built on, so the path
// back from `head` is the one branch that made it, whatever other branches
// the log holds.
// path_back gives the entries after the Create that made `head`, from
// `head` back towards the Create (`root`, its head), each found through
// `made` (the first entry after the Create making a head); none when the
// chain breaks or runs longer than the log.
std::optional<std::vector<size_t>> path_back(std::span<const ServerLogEntry> entries,
                                             const std::map<Key32, size_t>& made, const Key32& root,
                                             const Key32& head) {
  std::vector<size_t> path;
  for (Key32 at = head; at != root;) {
    auto it = made.find(at);
    if (it == made.end() || path.size() >= entries.size()) return std::nullopt;
    path.push_back(it->second);
    at = entries[it->second].op.body.prev_head;
  }
  return path;
}

bool for_each_effective(std::span<const ServerLogEntry> entries, const Key32& head,
                        const std::function<void(const records::SignedServerOp&)>& take) {
  if (entries.empty()) return false;
  const Key32 root = next_server_log_head(Key32{}, entries.front().op);
  std::map<Key32, size_t> made;
  for (size_t i = 1; i < entries.size(); ++i) {
    made.emplace(next_server_log_head(entries[i].op.body.prev_head, entries[i].op), i);
  }
  const std::optional<std::vector<size_t>> path = path_back(entries, made, root, head);
  if (!path) return false;
  for (auto it = path->rbegin(); it != path->rend(); ++it) take(entries[*it].op);
  return true;
}

// kicked_along is kicked_identities over one path path_back gave.
std::set<Key32> kicked_along(std::span<const ServerLogEntry> entries, std::span<const size_t> path) {
  std::set<Key32> kicked;
  for (auto it = path.rbegin(); it != path.rend(); ++it) note_kick_or_admission(kicked, entries[*it].op);
  return kicked;
}

// note_removal moves removed_by's answer past one entry that took effect.
void note_removal(std::optional<Key32>& by, const records::SignedServerOp& op, const Key32& member) {
  const auto* kick = std::get_if<records::server_op::Kick>(&op.body.kind);
  const auto* ban = std::get_if<records::server_op::Ban>(&op.body.kind);
  const auto* admit = std::get_if<records::server_op::Admit>(&op.body.kind);
  if ((kick != nullptr && kick->member == member) || (ban != nullptr && ban->member == member)) by = op.signer;
  if (admit != nullptr && admit->member == member) by.reset();
}

}  // namespace

void ServerLogIndex::assign(std::vector<ServerLogEntry> entries) {
  entries_.clear();
  payloads_.clear();
  made_.clear();
  maker_.clear();
  maker_after_create_.clear();
  entries_.reserve(entries.size());
  for (ServerLogEntry& e : entries) push_back(std::move(e));
}

void ServerLogIndex::push_back(ServerLogEntry entry) {
  entries_.push_back(std::move(entry));
  index_last();
}

void ServerLogIndex::index_last() {
  const size_t i = entries_.size() - 1;
  const records::SignedServerOp& op = entries_[i].op;
  payloads_.push_back(records::server_op_payload(op.body));
  made_.push_back(next_server_log_head_from_payload(op.body.prev_head, payloads_.back(), op));
  maker_.emplace(made_.back(), i);
  if (i == 0) {
    root_ = next_server_log_head_from_payload(Key32{}, payloads_.back(), op);
  } else {
    maker_after_create_.emplace(made_.back(), i);
  }
}

void ServerLogIndex::pop_back() {
  const size_t i = entries_.size() - 1;
  for (std::map<Key32, size_t>* m : {&maker_, &maker_after_create_}) {
    auto it = m->find(made_[i]);
    if (it != m->end() && it->second == i) m->erase(it);
  }
  entries_.pop_back();
  payloads_.pop_back();
  made_.pop_back();
}

std::optional<size_t> ServerLogIndex::maker(const Key32& head) const {
  auto it = maker_.find(head);
  if (it == maker_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<size_t>> ServerLogIndex::effective_path(const Key32& head) const {
  if (entries_.empty()) return std::nullopt;
  return path_back(entries_, maker_after_create_, root_, head);
}

std::optional<std::set<Key32>> ServerLogIndex::kicked_identities(const Key32& head) const {
  const std::optional<std::vector<size_t>> path = effective_path(head);
  if (!path) return std::nullopt;
  return kicked_along(entries_, *path);
}

std::optional<Key32> ServerLogIndex::removed_by(const Key32& head, const Key32& member) const {
  const std::optional<std::vector<size_t>> path = effective_path(head);
  if (!path) return std::nullopt;
  std::optional<Key32> by;
  for (auto it = path->rbegin(); it != path->rend(); ++it) note_removal(by, entries_[*it].op, member);
  return by;
}

std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries, const Key32& head) {
  std::set<Key32> kicked;
  if (!for_each_effective(entries, head, [&](const records::SignedServerOp& op) { note_kick_or_admission(kicked, op); })) {
    return std::nullopt;
  }
  return kicked;
}

std::optional<Key32> removed_by(std::span<const ServerLogEntry> entries, const Key32& head, const Key32& member) {
  std::optional<Key32> by;
  const bool reached =
      for_each_effective(entries, head, [&](const records::SignedServerOp& op) { note_removal(by, op, member); });
  return reached ? by : std::nullopt;
}

}  // namespace orv::servers
