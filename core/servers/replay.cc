#include "core/servers/replay.h"

#include <algorithm>
#include <functional>
#include <map>
#include <tuple>
#include <type_traits>

#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/internal/hasher.h"
#include "core/servers/permissions.h"
#include "core/servers/state_machine.h"

namespace orv::servers {

namespace {

namespace so = records::server_op;

// rank_of: what orders two ready entries first: the owner (or a holder of
// the Owner role) over an admin over anyone else, as the running state
// says, so that a rank taken away before an entry is placed counts for
// nothing there.
int rank_of(const records::ServerState& s, const Key32& author) {
  if (author == s.owner) return 2;
  auto it = s.member_roles.find(author);
  if (it == s.member_roles.end()) return 0;
  if (it->second.contains(kOwnerRole)) return 2;
  if (it->second.contains(kAdminRole)) return 1;
  return 0;
}

// Power entries can take away or give someone's ability to act; they and
// everything they build on are placed before the rest, so that moderation
// comes before what it governs.
bool is_power(const records::SignedServerOp& op) {
  return std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        return std::is_same_v<K, so::AssignRole> || std::is_same_v<K, so::UnassignRole> ||
               std::is_same_v<K, so::SetRolePermissions> || std::is_same_v<K, so::CreateRole> ||
               std::is_same_v<K, so::SetOverride> || std::is_same_v<K, so::Kick> || std::is_same_v<K, so::Ban> ||
               std::is_same_v<K, so::Unban> || std::is_same_v<K, so::Admit>;
      },
      op.body.kind);
}

// revoked is the member a revocation (Unassign, Kick, Ban) is aimed at.
std::optional<Key32> revoked(const records::SignedServerOp& op) {
  if (const auto* u = std::get_if<so::UnassignRole>(&op.body.kind)) return u->member;
  if (const auto* k = std::get_if<so::Kick>(&op.body.kind)) return k->member;
  if (const auto* b = std::get_if<so::Ban>(&op.body.kind)) return b->member;
  return std::nullopt;
}

// granted is the member a grant (Assign, Unban, Admit) is aimed at.
std::optional<Key32> granted(const records::SignedServerOp& op) {
  if (const auto* a = std::get_if<so::AssignRole>(&op.body.kind)) return a->member;
  if (const auto* u = std::get_if<so::Unban>(&op.body.kind)) return u->member;
  if (const auto* a = std::get_if<so::Admit>(&op.body.kind)) return a->member;
  return std::nullopt;
}

// is_removal: the entry takes something away (a channel, an emoji, a pin,
// a role, a member). Among ready entries of equal rank removals go first,
// so that which of two such entries takes effect (a deletion and a
// sub-channel under what it deletes) is fixed by what they do, never by an
// id an author can grind.
bool is_removal(const records::SignedServerOp& op) {
  return std::visit(
      [](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        return std::is_same_v<K, so::DeleteChannel> || std::is_same_v<K, so::RemoveEmoji> ||
               std::is_same_v<K, so::Unpin> || std::is_same_v<K, so::UnassignRole> ||
               std::is_same_v<K, so::Kick> || std::is_same_v<K, so::Ban>;
      },
      op.body.kind);
}

// Fenwick counts marked positions of the Euler tour, so that "how many
// unplaced power entries lie outside this entry's subtree" is two prefix
// sums rather than a scan.
class Fenwick {
 public:
  explicit Fenwick(size_t n) : tree_(n + 1, 0) {}
  void add(size_t at, int delta) {
    total_ += delta;
    for (size_t i = at + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += delta;
  }
  // below: the sum over positions < at.
  int below(size_t at) const {
    int sum = 0;
    for (size_t i = std::min(at, tree_.size() - 1); i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return sum;
  }
  int total() const { return total_; }

 private:
  std::vector<int> tree_;
  int total_ = 0;
};

// EntryDigest gives entry i's payload and the head it makes (i >= 1), or
// the replay error that stops there.
using EntryDigest = std::function<Result<std::pair<ByteView, Key32>, ReplayError>(size_t)>;

constexpr size_t kNone = static_cast<size_t>(-1);

// Resolver places the entries of one log in the one order the entries
// alone fix and judges each where it lands, against the state everything
// placed before it left (see replay_server_log).
class Resolver {
 public:
  Resolver(std::span<const ServerLogEntry> entries, std::vector<Key32> made, records::ServerState genesis,
           const std::optional<Key32>& stop)
      : entries_(entries), made_(std::move(made)), stop_(stop) {
    out_.state = std::move(genesis);
  }

  // link builds the tree and the other edges of what each entry saw; false
  // (with `failed` set) when an entry builds on a head no entry makes. A
  // head named as also seen that no entry makes is left out: it orders
  // nothing, and naming more only places one's own entry later.
  bool link() {
    const size_t n = entries_.size();
    parent_.assign(n, kNone);
    kids_.assign(n, {});
    dup_.assign(n, false);
    std::map<Key32, size_t> maker{{made_[0], 0}};
    for (size_t i = 1; i < n; ++i) {
      if (!maker.emplace(made_[i], i).second) dup_[i] = true;
    }
    for (size_t i = 1; i < n; ++i) {
      if (dup_[i]) continue;
      auto it = maker.find(entries_[i].op.body.prev_head);
      if (it == maker.end()) {
        failed_ = ReplayError{replay_error::kUnknownHead, i};
        return false;
      }
      parent_[i] = it->second;
      kids_[it->second].push_back(i);
    }
    seen_.assign(n, {});
    seen_by_.assign(n, {});
    waiting_.assign(n, 0);
    for (size_t i = 1; i < n; ++i) {
      if (dup_[i]) continue;
      waiting_[i] = 1;
      for (const Key32& head : entries_[i].op.body.also_seen) {
        auto it = maker.find(head);
        if (it == maker.end() || it->second == parent_[i]) continue;
        if (std::find(seen_[i].begin(), seen_[i].end(), it->second) != seen_[i].end()) continue;
        seen_[i].push_back(it->second);
        seen_by_[it->second].push_back(i);
        ++waiting_[i];
      }
      if (!seen_[i].empty()) jumps_.push_back(i);
    }
    // Euler tour for the ancestor test; an entry cannot name a head made
    // below it without breaking the hash chain, so the walk ends.
    tin_.assign(n, 0);
    tout_.assign(n, 0);
    size_t clock = 0;
    std::vector<std::pair<size_t, size_t>> walk{{0, 0}};
    tin_[0] = clock++;
    while (!walk.empty()) {
      auto& [at, next] = walk.back();
      if (next < kids_[at].size()) {
        const size_t kid = kids_[at][next++];
        tin_[kid] = clock++;
        walk.emplace_back(kid, 0);
      } else {
        tout_[at] = clock++;
        walk.pop_back();
      }
    }
    // Parents come before children in the tour, so one pass in tour order
    // sets every depth.
    depth_.assign(n, 0);
    std::vector<size_t> by_tour(n);
    for (size_t i = 0; i < n; ++i) by_tour[i] = i;
    std::sort(by_tour.begin(), by_tour.end(), [&](size_t a, size_t b) { return tin_[a] < tin_[b]; });
    up_jump_.assign(n, kNone);
    for (size_t i : by_tour) {
      if (i == 0 || dup_[i]) continue;
      depth_[i] = depth_[parent_[i]] + 1;
      up_jump_[i] = seen_[i].empty() ? up_jump_[parent_[i]] : i;
    }
    mark_.assign(n, 0);
    for (size_t j : jumps_) {
      for (size_t t : seen_[j]) seen_edges_.emplace_back(tin_[t], j);
    }
    std::sort(seen_edges_.begin(), seen_edges_.end());
    placed_.assign(n, false);
    holding_ = Fenwick(2 * n);
    return true;
  }

  const std::optional<ReplayError>& failed() const { return failed_; }

  // run places every entry in one walk from the Create: an entry is ready
  // once the entry it builds on and every entry it names as also seen are
  // placed. With one ready entry (a log without forks, or the stretch after
  // the entries of a fork are placed) it is placed at once: every entry not
  // yet placed lies after it, so nothing is concurrent with it and there is
  // nothing to choose.
  void run() {
    placed_[0] = true;
    out_.applied.push_back(0);
    out_.last_placed = made_[0];
    note_order(0);
    if (stop_ && *stop_ == made_[0]) {
      out_.reached = true;
      return;
    }
    // A revocation of the owner is refused wherever it lands, so it holds
    // nothing back: otherwise anyone could stall the owner's own entries.
    const Key32 owner = out_.state.owner;
    std::vector<size_t> power;
    for (size_t i = 1; i < entries_.size(); ++i) {
      if (dup_[i] || !is_power(entries_[i].op)) continue;
      power.push_back(i);
      power_by_author_[entries_[i].op.signer].push_back(i);
      if (auto t = revoked(entries_[i].op); t && *t != owner) {
        revocations_[*t].push_back(i);
        unplaced_revocations_[*t].push_back(i);
      }
    }
    power_.assign(entries_.size(), false);
    for (size_t p : power) power_[p] = true;
    holds_.assign(entries_.size(), false);
    took_effect_.assign(entries_.size(), false);
    for (size_t p : power) refresh_hold(p);
    std::vector<size_t> ready;
    release(0, ready);
    while (!ready.empty()) {
      std::vector<size_t> now = choose(ready);
      if (now.size() == 1 ? place(now[0]) : place_together(now)) return;
      for (size_t i : now) {
        std::erase(ready, i);
        release(i, ready);
      }
    }
  }

  ReplayOutcome finish() {
    std::sort(refused_.begin(), refused_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [i, r] : refused_) out_.refused.push_back(r);
    uint64_t last = entries_[0].seq;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (placed_[i] || !out_.reached) last = std::max(last, entries_[i].seq);
    }
    out_.state.last_seq = last;
    out_.kicked = kicked_;
    return std::move(out_);
  }

 private:
  // ancestor: a is b or lies on b's chain of built-on heads back to the
  // Create.
  bool ancestor(size_t a, size_t b) const { return tin_[a] <= tin_[b] && tout_[b] <= tout_[a]; }

  // release counts placed entry i off what the entries after it wait for
  // and adds those it leaves waiting for nothing to `ready`.
  void release(size_t i, std::vector<size_t>& ready) {
    for (size_t k : kids_[i]) {
      if (--waiting_[k] == 0) ready.push_back(k);
    }
    for (size_t k : seen_by_[i]) {
      if (--waiting_[k] == 0) ready.push_back(k);
    }
  }

  // sees: b is a or lies in a's past, the entries a built on or named as
  // seen and, in turn, theirs. The past of a is the chain back to the
  // Create of a and of every entry named as seen by an entry of that chain
  // (and so on), so beyond the tour test only the few entries that name
  // other heads are walked, each once per question.
  bool sees(size_t a, size_t b) const {
    if (ancestor(b, a)) return true;
    if (jumps_.empty()) return false;
    ++stamp_;
    std::vector<size_t> from{a};
    while (!from.empty()) {
      const size_t x = from.back();
      from.pop_back();
      for (size_t j = up_jump_[x]; j != kNone && mark_[j] != stamp_; j = up_jump_[parent_[j]]) {
        mark_[j] = stamp_;
        for (size_t t : seen_[j]) {
          if (ancestor(b, t)) return true;
          from.push_back(t);
        }
      }
    }
    return false;
  }

  // unseen_holding: whether a power entry that holds others back lies
  // outside what saw e: e's subtree and, in turn, the subtrees of the
  // entries naming an entry of one of those as seen.
  bool unseen_holding(size_t e) const {
    auto under = [&](size_t x) { return holding_.below(tout_[x] + 1) - holding_.below(tin_[x]); };
    if (holding_.total() == under(e)) return false;
    if (seen_edges_.empty()) return true;
    std::vector<size_t> tops{e};
    auto covered = [&](size_t j) {
      return std::any_of(tops.begin(), tops.end(), [&](size_t t) { return ancestor(t, j); });
    };
    for (size_t k = 0; k < tops.size(); ++k) {
      const size_t x = tops[k];
      auto it = std::lower_bound(seen_edges_.begin(), seen_edges_.end(), std::make_pair(tin_[x], size_t{0}));
      for (; it != seen_edges_.end() && it->first <= tout_[x]; ++it) {
        if (!covered(it->second)) tops.push_back(it->second);
      }
    }
    std::sort(tops.begin(), tops.end(), [&](size_t a, size_t b) { return tin_[a] < tin_[b]; });
    int saw = 0;
    size_t covered_to = 0;
    bool any = false;
    for (size_t j : tops) {
      // Subtrees are nested or apart; one inside the last counted is in it.
      if (any && tin_[j] <= covered_to) continue;
      saw += under(j);
      covered_to = tout_[j];
      any = true;
    }
    return holding_.total() > saw;
  }

  void note_order(size_t i) {
    internal::DeriveKeyHasher h(context::kServerOrder);
    h.update(out_.order_digest);
    h.update(made_[i]);
    h.finalize(out_.order_digest);
  }

  // judge applies entry i on the running state: refused when its author
  // is kicked there, else as the rules say.
  Verdict judge(records::ServerState& state, std::set<Key32>& kicked, size_t i) const {
    const records::SignedServerOp& op = entries_[i].op;
    if (kicked.contains(op.signer)) return Err(ServerRefusal{refusal::kAuthorKicked, 0});
    if (overruled(i)) return Err(ServerRefusal{refusal::kTargetRevoked, 0});
    ORV_TRY(internal::apply_placed(state, op, made_[i]));
    note_kick_or_admission(kicked, op);
    return Ok();
  }

  void record(size_t i, const Verdict& v) {
    placed_[i] = true;
    out_.last_placed = made_[i];
    if (holds_[i]) {
      holds_[i] = false;
      holding_.add(tin_[i], -1);
    }
    // A placed revocation may release the power entries of its target
    // that waited for it; from then on they hold back what they did not
    // see like any other.
    if (auto t = revoked(entries_[i].op)) {
      if (auto it = unplaced_revocations_.find(*t); it != unplaced_revocations_.end()) std::erase(it->second, i);
      if (auto it = power_by_author_.find(*t); it != power_by_author_.end()) {
        for (size_t p : it->second) refresh_hold(p);
      }
    }
    if (v.has_value()) {
      took_effect_[i] = true;
      out_.applied.push_back(i);
      note_order(i);
    } else {
      refused_.emplace_back(i, RefusedEntry{entries_[i].seq, v.error().code, v.error().detail});
    }
  }

  // place judges entry i and places it; true once the stop head is reached.
  bool place(size_t i) {
    const Verdict v = judge(out_.state, kicked_, i);
    record(i, v);
    if (v.has_value() && stop_ && *stop_ == made_[i]) {
      out_.reached = true;
      return true;
    }
    return false;
  }

  // place_together places revocations that hold each other back (two
  // admins kicking each other, each on a head before the other's kick):
  // each is judged on the state before any of them, so that no id decides
  // which of them stands, and those allowed there all take effect.
  bool place_together(std::vector<size_t> batch) {
    std::sort(batch.begin(), batch.end(), [&](size_t a, size_t b) { return made_[a] < made_[b]; });
    const records::ServerState before = out_.state;
    const std::set<Key32> kicked_before = kicked_;
    for (size_t i : batch) {
      records::ServerState trial = before;
      std::set<Key32> trial_kicked = kicked_before;
      Verdict v = judge(trial, trial_kicked, i);
      if (v.has_value()) {
        // Allowed before any of them: applied with its author's standing
        // as it was then, which the others of the batch may have changed.
        const Key32& a = entries_[i].op.signer;
        records::ServerState& s = out_.state;
        const bool was_banned = s.banned.contains(a);
        const bool was_kicked = kicked_.contains(a);
        std::optional<std::set<Id16>> roles;
        if (auto it = s.member_roles.find(a); it != s.member_roles.end()) roles = it->second;
        s.banned.erase(a);
        kicked_.erase(a);
        s.member_roles.erase(a);
        if (auto it = before.member_roles.find(a); it != before.member_roles.end()) s.member_roles[a] = it->second;
        v = judge(s, kicked_, i);
        s.member_roles.erase(a);
        if (roles) s.member_roles[a] = *roles;
        if (was_banned) s.banned.insert(a);
        if (was_kicked) kicked_.insert(a);
      }
      record(i, v);
      if (v.has_value() && stop_ && *stop_ == made_[i]) {
        out_.reached = true;
        return true;
      }
    }
    return false;
  }

  // concurrent: neither entry lies in the other's past.
  bool concurrent(size_t a, size_t b) const { return !sees(a, b) && !sees(b, a); }

  // revoked_unseen: a revocation of e's author, not yet placed, that e did
  // not see and that did not see e. The acts of the revoked come after it.
  bool revoked_unseen(size_t e) const {
    auto it = unplaced_revocations_.find(entries_[e].op.signer);
    if (it == unplaced_revocations_.end()) return false;
    for (size_t r : it->second) {
      if (r != e && concurrent(e, r)) return true;
    }
    return false;
  }

  // refresh_hold keeps holds_ (and the tour counts) true for the power
  // entries not yet placed that hold the others back. A power entry that
  // itself waits for a revocation of its author holds nothing: a revoked
  // member must not be able to stall its revocation behind its own acts.
  void refresh_hold(size_t p) {
    const bool h = !placed_[p] && !revoked_unseen(p);
    if (h == holds_[p]) return;
    holds_[p] = h;
    holding_.add(tin_[p], h ? 1 : -1);
  }

  // overruled: entry i grants something to a member whom a revocation that
  // took effect, and that i did not see, took it from. The revocation has
  // the last word over grants it did not see; a ban or kick overrules
  // every such grant, the removal of a role the grant of that role.
  bool overruled(size_t i) const {
    const records::SignedServerOp& op = entries_[i].op;
    auto target = granted(op);
    if (!target) return false;
    auto it = revocations_.find(*target);
    if (it == revocations_.end()) return false;
    const auto* assign = std::get_if<so::AssignRole>(&op.body.kind);
    for (size_t r : it->second) {
      if (!took_effect_[r] || !concurrent(i, r)) continue;
      const auto* unassign = std::get_if<so::UnassignRole>(&entries_[r].op.body.kind);
      if (unassign == nullptr || (assign != nullptr && assign->role == unassign->role)) return true;
    }
    return false;
  }

  // held: entry e waits while a revocation of its author that it did not
  // see is still to be placed (the acts of the revoked come after the
  // revocation), a grant while a revocation of its target that it did not
  // see is (the revocation goes first and has the last word), and any
  // other entry while a power entry it did not see is (moderation comes
  // before what it governs). Entries not yet placed are never in a ready
  // entry's past, so "did not see" is "not built on e".
  bool held(size_t e) const {
    const records::SignedServerOp& op = entries_[e].op;
    if (revoked_unseen(e)) return true;
    if (auto target = granted(op)) {
      if (auto it = unplaced_revocations_.find(*target); it != unplaced_revocations_.end()) {
        for (size_t r : it->second) {
          if (concurrent(e, r)) return true;
        }
      }
    }
    return !power_[e] && unseen_holding(e);
  }

  // cycle narrows held revocations to those that hold each other back:
  // each targets the author of another one left. Only these may go
  // together; any other waiting entry goes after them on the running state.
  std::vector<size_t> cycle(std::vector<size_t> batch) const {
    for (bool changed = true; changed;) {
      changed = false;
      for (size_t k = 0; k < batch.size(); ++k) {
        const Key32 target = *revoked(entries_[batch[k]].op);
        const bool fed = std::any_of(batch.begin(), batch.end(), [&](size_t o) {
          return o != batch[k] && entries_[o].op.signer == target;
        });
        if (!fed) {
          batch.erase(batch.begin() + static_cast<std::ptrdiff_t>(k));
          changed = true;
          break;
        }
      }
    }
    return batch;
  }

  // choose gives what to place next among the ready entries: one not held
  // back, then a power entry before any other, then the higher running
  // rank, then a removal before anything else, then the smaller id (the id
  // orders only entries of equal rank and kind that neither waits for).
  // When every ready entry is held back, the ready revocations that hold
  // each other back go together; without such a cycle the best waiting
  // entry goes, judged where it lands.
  std::vector<size_t> choose(const std::vector<size_t>& ready) const {
    if (ready.size() == 1) return {ready[0]};
    // The running rank of each author, asked of the state once per choice
    // for the first few authors (ready entries mostly share a few).
    std::vector<std::pair<const Key32*, int>> ranks;
    auto rank = [&](const Key32& author) {
      for (const auto& [k, r] : ranks) {
        if (*k == author) return r;
      }
      const int r = rank_of(out_.state, author);
      if (ranks.size() < 8) ranks.emplace_back(&author, r);
      return r;
    };
    size_t best = kNone;
    std::tuple<bool, bool, int, bool> best_key{};
    auto consider = [&](size_t i, bool h) {
      const records::SignedServerOp& op = entries_[i].op;
      const std::tuple<bool, bool, int, bool> key{!h, power_[i], rank(op.signer), is_removal(op)};
      if (best == kNone || key > best_key || (key == best_key && made_[i] < made_[best])) {
        best = i;
        best_key = key;
      }
    };
    // A power entry not held back outranks every entry of another kind, so
    // those are looked at only when there is none.
    for (size_t i : ready) {
      if (power_[i] && !held(i)) consider(i, false);
    }
    if (best != kNone) return {best};
    std::vector<size_t> held_revocations;
    for (size_t i : ready) {
      const bool h = held(i);
      if (h && revoked(entries_[i].op) && revoked_unseen(i)) held_revocations.push_back(i);
      consider(i, h);
    }
    if (!std::get<0>(best_key) && !held_revocations.empty()) {
      std::vector<size_t> together = cycle(std::move(held_revocations));
      if (!together.empty()) return together;
    }
    return {best};
  }

  std::span<const ServerLogEntry> entries_;
  std::vector<Key32> made_;
  std::optional<Key32> stop_;
  std::vector<size_t> parent_;
  std::vector<std::vector<size_t>> kids_;
  std::vector<bool> dup_;
  std::vector<size_t> tin_, tout_;
  std::vector<bool> placed_;
  std::vector<size_t> depth_;
  // seen_: the entries each one names as also seen (besides the one it
  // builds on), seen_by_ the reverse; waiting_ counts the named entries not
  // yet placed; jumps_ lists the entries that name any, up_jump_ the
  // nearest such entry on each one's chain (itself included).
  std::vector<std::vector<size_t>> seen_, seen_by_;
  std::vector<size_t> waiting_;
  std::vector<size_t> jumps_;
  std::vector<size_t> up_jump_;
  // seen_edges_: (tour position of a named entry, the entry naming it), in
  // order, so that the entries naming one inside a subtree are one range.
  std::vector<std::pair<size_t, size_t>> seen_edges_;
  // A walk of sees marks the entries it passed with its own stamp.
  mutable std::vector<uint32_t> mark_;
  mutable uint32_t stamp_ = 0;
  // The power entries by author, and the revocations by target (those of
  // the owner left out), all of them and those not yet placed.
  std::map<Key32, std::vector<size_t>> power_by_author_;
  std::map<Key32, std::vector<size_t>> revocations_;
  std::map<Key32, std::vector<size_t>> unplaced_revocations_;
  // holds_: the power entry is unplaced and holds back what did not see it;
  // holding_ counts those at their tour position.
  std::vector<bool> holds_;
  Fenwick holding_{0};
  // power_: the entry is a power entry (and not a repeat).
  std::vector<bool> power_;
  std::vector<bool> took_effect_;
  std::set<Key32> kicked_;
  std::vector<std::pair<size_t, RefusedEntry>> refused_;
  std::optional<ReplayError> failed_;
  ReplayOutcome out_;
};

// replay_with is replay_server_log with each entry's payload and head told
// by `digest`, computed on the spot or kept from before.
Result<ReplayOutcome, ReplayError> replay_with(std::span<const ServerLogEntry> entries, const EntryDigest& digest,
                                               const std::optional<Key32>& stop) {
  if (entries.empty()) return Err(ReplayError{replay_error::kEmpty, 0});
  if (!std::holds_alternative<records::server_op::Create>(entries[0].op.body.kind)) {
    return Err(ReplayError{replay_error::kNotCreation, 0});
  }
  auto made = server_genesis(entries[0].op, entries[0].seq);
  if (!made.has_value()) {
    if (made.error() == refusal::kBadSignature) return Err(ReplayError{replay_error::kBadSignature, 0});
    return Err(ReplayError{replay_error::kWrongServer, 0});
  }
  records::ServerState genesis = std::move(made).value();
  std::vector<Key32> heads(entries.size());
  heads[0] = genesis.head;
  for (size_t i = 1; i < entries.size(); ++i) {
    auto digested = digest(i);
    if (!digested.has_value()) return Err(digested.error());
    if (entries[i].op.body.server != genesis.id) return Err(ReplayError{replay_error::kWrongServer, 0});
    heads[i] = digested->second;
  }
  Resolver resolver(entries, std::move(heads), std::move(genesis), stop);
  if (!resolver.link()) return Err(*resolver.failed());
  resolver.run();
  return resolver.finish();
}

}  // namespace

bool is_power_op(const records::SignedServerOp& op) { return is_power(op); }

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
  return replay_with(entries, digest, stop);
}

Result<ReplayOutcome, ReplayError> replay_server_log(const ServerLogIndex& log, const std::optional<Key32>& stop,
                                                     const ReplayOptions& options) {
  const EntryDigest digest = [&](size_t i) -> Result<std::pair<ByteView, Key32>, ReplayError> {
    return std::make_pair(ByteView(log.payload(i)), log.made(i));
  };
  (void)options;
  return replay_with(log.entries(), digest, stop);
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

// note_removal moves removed_by's answer past one entry that took effect.
void note_removal(std::optional<Key32>& by, const records::SignedServerOp& op, const Key32& member) {
  const auto* kick = std::get_if<records::server_op::Kick>(&op.body.kind);
  const auto* ban = std::get_if<records::server_op::Ban>(&op.body.kind);
  const auto* admit = std::get_if<records::server_op::Admit>(&op.body.kind);
  if ((kick != nullptr && kick->member == member) || (ban != nullptr && ban->member == member)) by = op.signer;
  if (admit != nullptr && admit->member == member) by.reset();
}

// removed_along is removed_by over the entries a replay applied.
std::optional<Key32> removed_along(std::span<const ServerLogEntry> entries, const ReplayOutcome& out,
                                   const Key32& member) {
  std::optional<Key32> by;
  for (size_t i : out.applied) note_removal(by, entries[i].op, member);
  return by;
}

}  // namespace

void ServerLogIndex::assign(std::vector<ServerLogEntry> entries) {
  entries_.clear();
  payloads_.clear();
  made_.clear();
  dup_.clear();
  maker_.clear();
  child_count_.clear();
  named_.clear();
  tips_.clear();
  forks_ = 0;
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
  const bool dup = !maker_.emplace(made_.back(), i).second;
  dup_.push_back(dup);
  if (dup) return;
  if (!named_.contains(made_.back())) tips_.insert(made_.back());
  if (i == 0) return;
  if (++child_count_[op.body.prev_head] == 2) ++forks_;
  ++named_[op.body.prev_head];
  tips_.erase(op.body.prev_head);
  for (const Key32& head : op.body.also_seen) {
    ++named_[head];
    tips_.erase(head);
  }
}

void ServerLogIndex::pop_back() {
  const size_t i = entries_.size() - 1;
  if (!dup_[i]) {
    maker_.erase(made_[i]);
    tips_.erase(made_[i]);
    if (i > 0) {
      const records::ServerOp& body = entries_[i].op.body;
      auto it = child_count_.find(body.prev_head);
      if (it != child_count_.end()) {
        if (it->second-- == 2) --forks_;
        if (it->second == 0) child_count_.erase(it);
      }
      auto unname = [&](const Key32& head) {
        auto n = named_.find(head);
        if (n == named_.end()) return;
        if (--n->second == 0) {
          named_.erase(n);
          if (maker_.contains(head)) tips_.insert(head);
        }
      };
      unname(body.prev_head);
      for (const Key32& head : body.also_seen) unname(head);
    }
  }
  entries_.pop_back();
  payloads_.pop_back();
  made_.pop_back();
  dup_.pop_back();
}

std::optional<size_t> ServerLogIndex::maker(const Key32& head) const {
  auto it = maker_.find(head);
  if (it == maker_.end()) return std::nullopt;
  return it->second;
}

std::optional<Key32> ServerLogIndex::sole_tip() const {
  if (forks_ != 0 || tips_.size() != 1) return std::nullopt;
  return *tips_.begin();
}

std::vector<Key32> ServerLogIndex::tips() const { return {tips_.begin(), tips_.end()}; }

std::optional<std::set<Key32>> ServerLogIndex::kicked_identities(const Key32& head) const {
  auto out = replay_server_log(*this, head);
  if (!out || !out->reached) return std::nullopt;
  return std::move(out->kicked);
}

std::optional<Key32> ServerLogIndex::removed_by(const Key32& head, const Key32& member) const {
  auto out = replay_server_log(*this, head);
  if (!out || !out->reached) return std::nullopt;
  return removed_along(entries_, *out, member);
}

std::optional<std::set<Key32>> kicked_identities(std::span<const ServerLogEntry> entries, const Key32& head) {
  auto out = replay_server_log(entries, head, ReplayOptions{0, false});
  if (!out || !out->reached) return std::nullopt;
  return std::move(out->kicked);
}

std::optional<Key32> removed_by(std::span<const ServerLogEntry> entries, const Key32& head, const Key32& member) {
  auto out = replay_server_log(entries, head, ReplayOptions{0, false});
  if (!out || !out->reached) return std::nullopt;
  return removed_along(entries, *out, member);
}

}  // namespace orv::servers
