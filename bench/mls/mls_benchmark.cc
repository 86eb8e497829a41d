// MLS benchmarks: HPKE, message protection, UpdatePaths, commits, joins and
// state snapshots for groups of 10, 100 and 1,000 members.
//
// Commits run on two shapes of tree. "sparse" is the group right after its
// founder added everyone in one commit: only the founder's path is set, so
// its next path seals to nearly every member. "populated" is that group
// after the members at leaves 2, 4, 8, ... committed once each, which sets
// every node of the founder's copath: its path then seals to one node per
// level, as in a group whose members have all committed, and what is left
// growing with the group is the tree itself (hashing, copying, encoding).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "core/concurrency/task_pool.h"
#include "core/mls/group.h"

namespace orv::mls {
namespace {

constexpr uint64_t kNow = 1'700'000'000;
const Lifetime kLifetime{kNow - 3600, kNow + 5'184'000};

struct Device {
  Storage storage;
  crypto::Ed25519KeyPair signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());
  Credential credential;
  Device() {
    signer = *generate_signature_key(storage);
    credential = Credential::basic(signer.public_key());
  }
  KeyPackage key_package() {
    return *validate_key_package(*create_key_package(storage, signer, credential, kLifetime), kNow);
  }
};

// A group of n members as its founder holds it, with the Welcome that added
// the others and one more device ready to be added.
struct Fixture {
  Device founder;
  std::optional<Group> group;
  Device joiner;          // member 1, whose Welcome is kept
  Bytes welcome;
  KeyPackagePrivate joiner_private;
  Device newcomer;        // not yet a member
  KeyPackage newcomer_package;
};

// populate has the members at leaves 2, 4, 8, ... join from the Welcome,
// catch up on the commits before theirs, and commit a path each; the founder
// follows every one.
void populate(Fixture& f, std::vector<Device>& others, uint32_t n) {
  std::vector<Bytes> commits;
  for (uint32_t leaf = 2; leaf < n; leaf *= 2) {
    Device& d = others[leaf - 2];  // others[i] was added at leaf i + 2
    Group member = std::move(Group::join(d.storage, f.welcome, GroupConfig{}, kNow)->group);
    for (const Bytes& c : commits) (void)member.merge(std::move(*member.process(c)->commit));
    auto out = member.commit(d.signer, CommitOptions{});
    (void)member.merge_pending_commit();
    (void)f.group->merge(std::move(*f.group->process(out->commit)->commit));
    commits.push_back(std::move(out->commit));
  }
}

Fixture& fixture(uint32_t n, bool populated = false) {
  static std::map<std::pair<uint32_t, bool>, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[{n, populated}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  Fixture& f = *slot;
  Bytes gid(16, static_cast<uint8_t>(n));
  f.group = std::move(*Group::create(gid, f.founder.signer, f.founder.credential, kLifetime, GroupConfig{}));
  CommitOptions add;
  KeyPackage jkp = f.joiner.key_package();
  f.joiner_private = *load_key_package_private(f.joiner.storage, jkp.ref());
  add.adds.push_back(jkp);
  std::vector<Device> others(n > 2 ? n - 2 : 0);
  for (auto& d : others) add.adds.push_back(d.key_package());
  auto out = f.group->commit(f.founder.signer, add);
  (void)f.group->merge_pending_commit();
  f.welcome = *out->welcome;
  if (populated) populate(f, others, n);
  f.newcomer_package = f.newcomer.key_package();
  return f;
}

const char* shape(int64_t populated) { return populated ? "populated" : "sparse"; }

void BM_HpkeSeal(benchmark::State& state) {
  auto kp = *hpke::generate_key_pair();
  Bytes pt(64, 1);
  for (auto _ : state) benchmark::DoNotOptimize(hpke::seal_base(kp.public_key, {}, {}, pt));
}
BENCHMARK(BM_HpkeSeal);

void BM_HpkeOpen(benchmark::State& state) {
  auto kp = *hpke::generate_key_pair();
  auto sealed = *hpke::seal_base(kp.public_key, {}, {}, Bytes(64, 1));
  for (auto _ : state) benchmark::DoNotOptimize(hpke::open_base(sealed.enc, kp.private_key, {}, {}, sealed.ciphertext));
}
BENCHMARK(BM_HpkeOpen);

// PrivateMessage protect and unprotect of a 1 KiB application message.
void BM_PrivateMessage1KiB(benchmark::State& state) {
  Secret enc = Secret::from(Bytes(32, 1));
  Secret sd = Secret::from(Bytes(32, 2));
  SecretTree send(enc, 2), recv(enc, 2);
  RatchetConfig rc{5, UINT32_MAX};
  PrivateProtection ps{&send, &sd, rc, 128}, pr{&recv, &sd, rc, 0};
  auto signer = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed());
  GroupContext ctx;
  ctx.group_id = Bytes(16, 3);
  AuthenticatedContent c;
  c.content.group_id = ctx.group_id;
  c.content.sender = Sender::member(1);
  c.content.content = Bytes(1024, 7);
  c.sign(signer, ctx);
  const bool unprotect = state.range(0) == 1;
  for (auto _ : state) {
    auto m = protect_private(c, ps);
    if (unprotect) benchmark::DoNotOptimize(unprotect_private(*m, ctx.group_id, 0, pr));
  }
  state.SetLabel(unprotect ? "protect+unprotect" : "protect");
}
BENCHMARK(BM_PrivateMessage1KiB)->Arg(0)->Arg(1);

const std::vector<std::vector<int64_t>> kSizesAndShapes = {{10, 100, 1000}, {0, 1}};

void BM_UpdatePath(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)), state.range(1) == 1);
  const RatchetTree& tree = f.group->tree();
  for (auto _ : state) {
    RatchetTree t = tree;
    GroupContext ctx = f.group->context();
    benchmark::DoNotOptimize(create_update_path(t, 0, *tree.leaf(0), f.founder.signer, ctx, {}));
  }
  state.SetLabel(shape(state.range(1)));
}
BENCHMARK(BM_UpdatePath)->ArgsProduct(kSizesAndShapes)->Unit(benchmark::kMillisecond);

// Commits by the founder, staged and dropped again: adding one member,
// removing one, and both in one commit.
void commit_bench(benchmark::State& state, bool add, bool remove) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)), state.range(1) == 1);
  CommitOptions options;
  if (add) options.adds = {f.newcomer_package};
  if (remove) options.removes = {f.group->tree().n_leaves() / 2 - 1};
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.group->commit(f.founder.signer, options));
    f.group->clear_pending_commit();
  }
  state.SetLabel(shape(state.range(1)));
}

void BM_CommitAddOne(benchmark::State& state) { commit_bench(state, true, false); }
BENCHMARK(BM_CommitAddOne)->ArgsProduct(kSizesAndShapes)->Unit(benchmark::kMillisecond);

void BM_CommitRemoveOne(benchmark::State& state) { commit_bench(state, false, true); }
BENCHMARK(BM_CommitRemoveOne)->ArgsProduct(kSizesAndShapes)->Unit(benchmark::kMillisecond);

void BM_CommitAddAndRemove(benchmark::State& state) { commit_bench(state, true, true); }
BENCHMARK(BM_CommitAddAndRemove)->ArgsProduct(kSizesAndShapes)->Unit(benchmark::kMillisecond);

// Joining from the Welcome that added everyone, with the leaf signatures
// checked on the calling thread alone (0) or on a task pool of that many
// core workers.
void BM_WelcomeJoin(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  const size_t threads = static_cast<size_t>(state.range(1));
  std::optional<conc::TaskPool> pool;
  if (threads > 0) pool.emplace(conc::TaskPool::Options{threads, threads});
  for (auto _ : state) {
    store_key_package_private(f.joiner.storage, f.joiner_private);
    benchmark::DoNotOptimize(
        Group::join(f.joiner.storage, f.welcome, GroupConfig{}, kNow, nullptr, pool ? &*pool : nullptr));
  }
  state.SetLabel(threads == 0 ? "serial" : std::to_string(threads) + " workers");
}
BENCHMARK(BM_WelcomeJoin)->ArgsProduct({{10, 100, 1000}, {0, 2, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The joined tree's leaf signature checks alone, on the calling thread: one
// Ed25519 verification per leaf that a join cannot skip, so the floor of a
// serial BM_WelcomeJoin of the same size.
void BM_WelcomeJoinLeafChecks(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  store_key_package_private(f.joiner.storage, f.joiner_private);
  Group member = std::move(Group::join(f.joiner.storage, f.welcome, GroupConfig{}, kNow)->group);
  for (auto _ : state) {
    if (!member.tree().verify_leaves(member.group_id())) state.SkipWithError("a leaf does not verify");
  }
}
BENCHMARK(BM_WelcomeJoinLeafChecks)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Application message encryption by the founder and decryption by a member.
void BM_ApplicationMessage(benchmark::State& state) {
  Fixture& f = fixture(static_cast<uint32_t>(state.range(0)));
  store_key_package_private(f.joiner.storage, f.joiner_private);
  Group member = std::move(Group::join(f.joiner.storage, f.welcome, GroupConfig{}, kNow)->group);
  Bytes pt(1024, 9);
  for (auto _ : state) {
    auto m = f.group->encrypt_application(f.founder.signer, pt);
    benchmark::DoNotOptimize(member.process(*m));
  }
}
BENCHMARK(BM_ApplicationMessage)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Snapshot of 50 groups of 50 members: save all into one storage and list
// it, then rebuild a storage from the listing and load every group.
void BM_Snapshot50x50(benchmark::State& state) {
  static std::vector<std::unique_ptr<Fixture>> groups;
  static Storage storage;
  if (groups.empty()) {
    for (int i = 0; i < 50; ++i) {
      auto f = std::make_unique<Fixture>();
      Bytes gid(16, 0);
      gid[0] = static_cast<uint8_t>(i);
      f->group = std::move(*Group::create(gid, f->founder.signer, f->founder.credential, kLifetime, GroupConfig{}));
      CommitOptions add;
      std::vector<Device> others(49);
      for (auto& d : others) add.adds.push_back(d.key_package());
      (void)f->group->commit(f->founder.signer, add);
      (void)f->group->merge_pending_commit();
      groups.push_back(std::move(f));
    }
  }
  const bool rebuild = state.range(0) == 1;
  for (auto _ : state) {
    for (auto& g : groups) (void)g->group->save(storage);
    auto entries = storage.entries();
    if (rebuild) {
      Storage fresh;
      fresh.assign(std::move(entries));
      for (auto& g : groups) benchmark::DoNotOptimize(Group::load(fresh, g->group->group_id()));
    }
  }
  state.SetLabel(rebuild ? "save+rebuild" : "save");
}
BENCHMARK(BM_Snapshot50x50)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::mls

BENCHMARK_MAIN();
