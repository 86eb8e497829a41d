// The server log's replay beside the signature checks it cannot avoid, the
// growth of replay with the log's length, and channel permissions beside
// the two map lookups any answer needs.
//
// Targets: replaying 50,000 entries within 2x of verifying their 50,000
// signatures alone, also when the entry after each one on an older head
// names that entry's head as seen; 50,000 entries within 5.5x of 10,000 of the same mix;
// channel_permissions for 1,000 members x 500 channels within 8x of one
// lookup each of the member's role set and the channel.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <span>
#include <vector>

#include "bench/common/timing_reporter.h"
#include "core/records/signing.h"
#include "core/servers/derive.h"
#include "core/servers/permissions.h"
#include "core/servers/replay.h"
#include "core/servers/state_machine.h"

namespace orv::servers {
namespace {

namespace so = records::server_op;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "servers_bench: %s failed\n", what);
    std::abort();
  }
}

// A fixed seed gives the same key on each run, which keeps the generated logs the same too.
crypto::Ed25519KeyPair key_pair(uint8_t fill) {
  return crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed::from(Bytes(32, fill)));
}

// Puts i low byte first into bytes 1 to 4, so different numbers give different keys: i = 258 gives
// k[1] = 2 and k[2] = 1. These are made-up identities that sign nothing here.
Key32 member_key(uint32_t i) {
  Key32 k{};
  k[0] = 0x4D;
  for (int b = 0; b < 4; ++b) k[1 + b] = static_cast<uint8_t>(i >> (8 * b));
  return k;
}
// Differs from member_key in the first byte, so an invite and a member with the same number never
// share a key.
Key32 invite_key(uint32_t i) {
  Key32 k = member_key(i);
  k[0] = 0x49;
  return k;
}
// The tag separates kinds of id: channels use 0x22 and roles 0x33, so the same i can number one of
// each.
Id16 numbered(uint8_t tag, uint32_t i) {
  Id16 id{};
  id[0] = tag;
  for (int b = 0; b < 4; ++b) id[1 + b] = static_cast<uint8_t>(i >> (8 * b));
  return id;
}

// A 50,000-entry log of the mix a busy server sees: admissions over many
// invites, channels, roles, assignments, overrides and kicks, written by the
// owner and an admin, with one entry in twenty made against an older head
// (a branch of its own, kept in the log). With `merged`, the entry after
// each such one names its head as seen, as an author holding both tips
// does.
std::vector<records::ServerLogEntry>* make_busy_log(bool merged) {
  auto* out = new std::vector<records::ServerLogEntry>;
  const auto owner = key_pair(1);
  const auto admin = key_pair(2);
  auto create = records::sign_server_op(records::ServerOp{Id16{}, Key32{}, so::Create{"busy", Id16{}}}, owner);
  // The running state after each push. The loop below reads its head, recent heads, roles and
  // channels to choose what the next entry refers to.
  records::ServerState live = server_genesis(create, 0).value();
  out->push_back({0, create});
  // The fixed seed makes each run build the same log, so timings from different runs compare.
  std::mt19937 rng(7);
  uint64_t seq = 0;
  std::vector<Key32> other_tip;
  // Signs one entry, applies it to live and appends it. prev may be a reference to live.head
  // itself, so each use of prev has to come before the apply, which can change that head.
  auto push = [&](const crypto::Ed25519KeyPair& k, const Key32& prev, records::ServerOpKind kind) {
    std::vector<Key32> seen;
    // The swap empties other_tip, so a branch's head is named by just one later entry, the next
    // one built on the live head.
    if (merged && prev == live.head) seen.swap(other_tip);
    auto op = records::sign_server_op(records::ServerOp{live.id, prev, std::move(kind), std::move(seen)}, k);
    // Steps by 1 to 3, so sequence numbers rise strictly but leave gaps.
    seq += 1 + rng() % 3;
    // Must run before the apply: it compares prev with the head the entry was made against, and
    // remembers the head of the branch this entry starts.
    if (merged && prev != live.head) other_tip = {next_server_log_head(prev, op)};
    (void)apply_server_op(live, op, seq);
    // Kept whatever the apply returned, so the log may hold entries that the live state did not
    // take.
    out->push_back({seq, std::move(op)});
  };
  // Comes first because the admin signs from the loop's first round on.
  push(owner, live.head, so::AssignRole{admin.public_key(), kAdminRole});
  uint32_t admitted = 0;
  // Runs on the log's size, not on i, because a round that finds no channel to override pushes
  // nothing.
  for (uint32_t i = 0; out->size() < 50'000; ++i) {
    const auto& author = i % 3 == 0 ? admin : owner;
    Key32 prev = live.head;
    // Rounds 19, 39, 59 and so on take an older head, and all of them fall in the kick case below.
    // The draw leaves out the last recent head: with three heads it picks index 0 or 1. The size
    // test also keeps the modulus from reaching zero.
    if (i % 20 == 19 && live.recent_heads.size() > 2) prev = live.recent_heads[rng() % (live.recent_heads.size() - 1)];
    // Ten rounds give four admissions, two role assignments, and one each of channel, role,
    // override and kick.
    switch (i % 10) {
      case 0: case 1: case 2: case 3:
        // Each admission brings a new member number, while the invites come from a pool of 2,000
        // and so are used again.
        push(author, prev, so::Admit{invite_key(static_cast<uint32_t>(rng() % 2000)), member_key(admitted++), std::nullopt});
        break;
      case 4:
        push(author, prev, so::CreateChannel{numbered(0x22, i), std::nullopt, "channel", records::ChannelKind::kText,
                                             i % 7 == 0});
        break;
      case 5:
        push(author, prev, so::CreateRole{numbered(0x33, i), "role", static_cast<uint32_t>(rng() % 0x80)});
        break;
      case 6: case 7: {
        // Falls back to a built-in role while there are none to draw from, since a modulus of zero
        // is undefined.
        auto r = live.roles.empty() ? kModeratorRole : std::next(live.roles.begin(), rng() % live.roles.size())->first;
        // The + 1 avoids a zero modulus before the first admission. It also lets the draw hit a
        // number not yet admitted: with 4 admitted, it picks 0 to 4, and member 4 does not exist
        // yet.
        push(author, prev, so::AssignRole{member_key(rng() % (admitted + 1)), r});
        break;
      }
      case 8: {
        if (live.channels.empty()) break;
        auto c = std::next(live.channels.begin(), rng() % live.channels.size())->first;
        push(author, prev, so::SetOverride{c, kMemberRole, 0, static_cast<uint32_t>(1u << (rng() % 8))});
        break;
      }
      default:
        push(author, prev, so::Kick{member_key(rng() % (admitted + 1))});
    }
  }
  return out;
}

// Built on first use and kept until the process ends. The callers fetch it before their timing
// loops, so generating and signing 50,000 entries is not measured.
const std::vector<records::ServerLogEntry>& busy_log() {
  static const auto* log = make_busy_log(false);
  return *log;
}
const std::vector<records::ServerLogEntry>& merged_log() {
  static const auto* log = make_busy_log(true);
  return *log;
}

// Replays the first n entries of the one busy log, so the 10,000 run is a prefix of the 50,000 run
// and has the same mix. n must not exceed the log's 50,000 entries.
void replay(benchmark::State& state, size_t n) {
  const auto log = std::span(busy_log()).first(n);
  for (auto _ : state) {
    auto out = replay_server_log(log);
    check(out.has_value(), "replay");
    benchmark::DoNotOptimize(out->state.head);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
void BM_Replay50000(benchmark::State& state) { replay(state, 50'000); }
void BM_ReplayMerged50000(benchmark::State& state) {
  const auto& log = merged_log();
  for (auto _ : state) {
    auto out = replay_server_log(log);
    check(out.has_value(), "replay merged");
    benchmark::DoNotOptimize(out->state.head);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(log.size()));
}
void BM_Replay10000(benchmark::State& state) { replay(state, 10'000); }

void BM_VerifyOnly50000(benchmark::State& state) {
  const auto& log = busy_log();
  for (auto _ : state) {
    size_t good = 0;
    for (const auto& e : log) {
      // The signature covers the encoded body, so the baseline pays for encoding each entry as
      // well as for checking it.
      const Bytes payload = records::server_op_payload(e.op.body);
      good += records::verify_ed25519(e.op.signer, payload, e.op.signature).has_value() ? 1 : 0;
    }
    // Comparing the count makes the loop's result matter and proves that each signature in the log
    // verifies.
    check(good == log.size(), "verify");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(log.size()));
}

// 1,000 members each holding 5 of 250 roles, 500 channels (one in five
// private) and 10,000 overrides.
struct PermissionFixture {
  records::ServerState state;
  std::vector<Key32> members;
  std::vector<Id16> channels;
};
const PermissionFixture& permission_fixture() {
  // Allocated once and never destroyed, so both permission benchmarks read the same state.
  static const auto* f = [] {
    auto* p = new PermissionFixture;
    std::mt19937 rng(11);
    p->state.owner = key_pair(1).public_key();
    std::vector<Id16> roles;
    for (uint32_t r = 0; r < 250; ++r) {
      roles.push_back(numbered(0x33, r));
      p->state.roles[roles.back()] = {"role", static_cast<uint32_t>(rng() % 0x100)};
    }
    for (uint32_t c = 0; c < 500; ++c) {
      p->channels.push_back(numbered(0x22, c));
      p->state.channels[p->channels.back()] = {"channel", records::ChannelKind::kText, std::nullopt, c % 5 == 0};
    }
    for (uint32_t m = 0; m < 1000; ++m) {
      p->members.push_back(member_key(m));
      // The fill loop tests the set's size instead of counting draws, because a role drawn twice
      // adds nothing. With 250 roles to draw from, it always reaches five.
      auto& held = p->state.member_roles[p->members.back()];
      while (held.size() < 5) held.insert(roles[rng() % roles.size()]);
    }
    // Overrides are keyed by channel and role, so a repeated pair overwrites and the loop goes on
    // until 10,000 distinct pairs exist. About one draw in ten goes to the member role, which has
    // at most 500 pairs, one for each channel.
    while (p->state.overrides.size() < 10'000) {
      const Id16 role = rng() % 10 == 0 ? kMemberRole : roles[rng() % roles.size()];
      p->state.overrides[{p->channels[rng() % p->channels.size()], role}] = {static_cast<uint32_t>(rng() % 0x10), static_cast<uint32_t>(rng() % 0x10)};
    }
    return p;
  }();
  return *f;
}

void BM_ChannelPermissions(benchmark::State& state) {
  const auto& f = permission_fixture();
  for (auto _ : state) {
    uint32_t acc = 0;
    for (const auto& m : f.members) {
      // The sum uses each answer, so the calls cannot be dropped. An absent result counts as 0.
      for (const auto& c : f.channels) acc += channel_permissions(f.state, m, c).value_or(0);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 500'000);
}

void BM_LookupBaseline(benchmark::State& state) {
  const auto& f = permission_fixture();
  for (auto _ : state) {
    size_t acc = 0;
    for (const auto& m : f.members) {
      for (const auto& c : f.channels) {
        // Looked up again for each channel although the member stays the same, so the baseline
        // makes two lookups for each of the 500,000 answers. Neither is tested against end(),
        // since the fixture gives each member a role set and each channel an entry.
        auto roles = f.state.member_roles.find(m);
        auto ch = f.state.channels.find(c);
        acc += roles->second.size() + (ch->second.is_private ? 1 : 0);
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 500'000);
}

// UseRealTime makes wall time, not the main thread's CPU time, decide how many iterations run.
BENCHMARK(BM_Replay50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReplayMerged50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Replay10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyOnly50000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChannelPermissions)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LookupBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_ratios(const bench::TimingReporter& t) {
  auto ratio = [&](const char* what, const char* a, const char* b, double target) {
    auto x = t.seconds(a);
    auto y = t.seconds(b);
    // A run narrowed by a filter lacks some of the times, and such a pair is left out of the
    // table.
    if (!x || !y) return;
    std::printf("  %-40s %6.2fx  (target <= %.1fx)\n", what, *x / *y, target);
  };
  std::printf("\nratios (time per iteration):\n");
  ratio("replay 50,000 / verify 50,000", "BM_Replay50000", "BM_VerifyOnly50000", 2.0);
  ratio("replay 50,000 merged / verify 50,000", "BM_ReplayMerged50000", "BM_VerifyOnly50000", 2.0);
  // Replay that grows in step with the log would give 5.0x, so the target leaves a tenth for
  // growth beyond that.
  ratio("replay 50,000 / replay 10,000", "BM_Replay50000", "BM_Replay10000", 5.5);
  ratio("channel_permissions / two lookups", "BM_ChannelPermissions", "BM_LookupBaseline", 8.0);
}

}  // namespace
}  // namespace orv::servers

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  orv::bench::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to follow the run, since the reporter holds no times before it.
  orv::servers::print_ratios(reporter);
  benchmark::Shutdown();
  return 0;
}
