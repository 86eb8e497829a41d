// The group engine beside the MLS library alone.
//
// CommitRoundTrip/N: one commit through the commit protocol (open the room,
// add one member, store, post to the test relay on 127.0.0.1, merge, store)
// in a group of N members; LibraryCommit/N: the library's commit and merge
// of the same add. Goal: the round trip at most 2x the library at 100 and
// 1,000 members.
//
// StreamPage: 1,000 application messages through handle_group_commit and
// persist_group_effects; LibraryDecrypt: the library opening the same 1,000
// messages. Goal: at most 2x.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_stream.h"
#include "core/engine/groups/group_engine/key_packages.h"
#include "core/engine/hub/relay_session/relay_session.h"
#include "core/engine/state/rooms/rooms.h"
#include "core/identity/device_records.h"
#include "core/identity/identity_context.h"
#include "core/mls/key_package.h"
#include "core/records/signing.h"
#include "core/relay/http_client.h"
#include "core/storage/vault.h"
#include "bench/common/group_world.h"
#include "test-relay/test_relay.h"

namespace orv::engine {
namespace {

using bench_world::Outsider;
using bench_world::World;

// packages makes one key package each for n new devices: leaves of one
// group never share a signature key.
std::vector<Bytes> packages(int n) {
  std::vector<Bytes> out;
  for (int i = 0; i < n; ++i) out.push_back(Outsider().package());
  return out;
}

void BM_CommitRoundTrip(benchmark::State& state) {
  World w;
  const Id16 room = w.make_group(packages(static_cast<int>(state.range(0)) - 1));
  for (auto _ : state) {
    state.PauseTiming();
    Outsider joiner;
    std::vector<ClaimedPackage> add{{joiner.identity.public_key(), joiner.package()}};
    state.ResumeTiming();
    auto r = w.with_session([&](UnlockedSession& s) {
      return run_group_commit(*w.engine, s, room, {joiner.identity.public_key()}, [&](GroupHandle& h) {
        return commit_add_members(h.group, h.context.device, add, 1'700'000'000);
      });
    });
    if (!r) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_CommitRoundTrip)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LibraryCommit(benchmark::State& state) {
  World w;
  mls::Group group;
  w.make_group(packages(static_cast<int>(state.range(0)) - 1), &group);
  MlsContext ctx = *w.with_session([&](UnlockedSession& s) { return load_mls_context(*w.engine, s); });
  for (auto _ : state) {
    state.PauseTiming();
    Outsider joiner;
    mls::CommitOptions options;
    options.adds.push_back(*mls::validate_key_package(joiner.package(), std::nullopt));
    state.ResumeTiming();
    if (!group.commit(ctx.device.signer, options) || !group.merge_pending_commit()) state.SkipWithError("failed");
  }
}
BENCHMARK(BM_LibraryCommit)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

constexpr int kMessages = 1000;

// StreamSetup: this engine's group with one outsider, and kMessages of the
// outsider's messages as stream items.
struct StreamSetup {
  World w;
  Outsider sender;
  Id16 room{};
  Bytes saved;  // this device's group before the messages
  std::vector<relay::GroupStreamItem> items;
  StreamSetup() {
    std::optional<Bytes> welcome;
    mls::Group mine;
    room = w.make_group({sender.package()}, &mine, &welcome);
    saved = *mine.serialize();
    auto joined = mls::Group::join(*sender.ctx->storage, *welcome, group_config(), std::nullopt);
    if (!joined) std::abort();
    mls::Group& theirs = joined->group;
    for (int i = 0; i < kMessages; ++i) {
      records::RoomOp op;
      op.stamp.wall_ms = w.clock->now_unix_ms();
      op.stamp.counter = static_cast<uint32_t>(i);
      op.stamp.device = sender.device;
      op.room = room;
      op.author = sender.identity.public_key();
      op.kind = records::room_op::Message{Bytes(40, 'x'), std::nullopt, {}};
      auto sealed = theirs.encrypt_application(sender.ctx->device.signer, op.to_versioned());
      items.push_back(relay::GroupStreamItem{static_cast<uint64_t>(i + 2), 1, false, *sealed});
    }
  }
};

void BM_StreamPage(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh store each time, so every message is new and looked up.
    state.PauseTiming();
    std::optional<StreamSetup> fresh;
    fresh.emplace();
    StreamSetup& s = *fresh;
    mls::Group group = *mls::Group::deserialize(s.saved);
    state.ResumeTiming();
    auto r = s.w.with_session([&](UnlockedSession& us) -> EngineResult<size_t> {
      MlsContext ctx = ORV_TRY(load_mls_context(*s.w.engine, us));
      std::optional<GroupRecord> record = ORV_TRY(get_group_record(*s.w.engine, us, s.room));
      records::HlcState clock = ORV_TRY(load_hlc(us));
      auto [fx, stop] = handle_group_commit(*s.w.engine, us, group, *record, s.items, clock);
      ORV_TRY(persist_group_effects(*s.w.engine, us, ctx, group, *record, clock, fx));
      return fx.room_ops.size();
    });
    if (!r || *r != static_cast<size_t>(kMessages)) state.SkipWithError("not every message applied");
    state.PauseTiming();
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StreamPage)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_LibraryDecrypt(benchmark::State& state) {
  StreamSetup s;
  for (auto _ : state) {
    state.PauseTiming();
    mls::Group group = *mls::Group::deserialize(s.saved);
    state.ResumeTiming();
    for (const auto& item : s.items) {
      if (!group.process(item.message)) state.SkipWithError("decrypt failed");
    }
  }
}
BENCHMARK(BM_LibraryDecrypt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine
BENCHMARK_MAIN();
