// Catching up with a group beside the MLS library alone.
//
// CatchUp: 1,000 application messages of another member wait on the test
// relay on 127.0.0.1; catch_up_group reads them page by page (100 to a
// page) and writes each page's effects in one transaction. Library: the
// library opening the same 1,000 messages plus the same page reads. One
// run each; goal: the catch-up at most 2x the library. The catch-up also
// reports the bytes it writes per cycle, since the provider snapshot is
// rewritten whole on every page.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/base/clock.h"
#include "core/crypto/random.h"
#include "core/engine/hub/engine.h"
#include "core/engine/groups/group_engine/commits.h"
#include "core/engine/groups/group_engine/group_changes.h"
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

constexpr int kMessages = 1000;
constexpr int kPageItems = 100;

// Posted: this engine's group with one outsider, whose kMessages messages
// are on the relay's stream; `saved` is this device's group before them.
struct Posted {
  World w;
  Outsider sender;
  Id16 room{};
  Id16 stream{};
  Bytes saved;
  std::array<uint8_t, 32> read_key{};
  size_t snapshot_bytes = 0;
  Posted() {
    std::optional<Bytes> welcome;
    mls::Group mine;
    room = w.make_group({sender.package()}, &mine, &welcome);
    saved = *mine.serialize();
    auto joined = mls::Group::join(*sender.ctx->storage, *welcome, group_config(), std::nullopt);
    if (!joined) std::abort();
    mls::Group& theirs = joined->group;
    auto keys = *group_epoch_keys(theirs);
    std::copy(keys.read.span().begin(), keys.read.span().end(), read_key.begin());
    stream = w.with_session([&](UnlockedSession& s) { return (*get_group_record(*w.engine, s, room))->relay_group; });
    for (int i = 0; i < kMessages; ++i) {
      records::RoomOp op;
      op.stamp.wall_ms = w.clock->now_unix_ms();
      op.stamp.counter = static_cast<uint32_t>(i);
      op.stamp.device = sender.device;
      op.room = room;
      op.author = sender.identity.public_key();
      op.kind = records::room_op::Message{Bytes(40, 'x'), std::nullopt, {}};
      auto sealed = theirs.encrypt_application(sender.ctx->device.signer, op.to_versioned());
      if (!sealed || !w.engine->relay().post_group_message({}, stream, keys.post.span(), *sealed)) std::abort();
    }
  }
};

void BM_CatchUp(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::optional<Posted> fresh;
    fresh.emplace();
    Posted& p = *fresh;
    state.ResumeTiming();
    auto r = p.w.with_session([&](UnlockedSession& s) -> EngineResult<size_t> {
      std::vector<EngineEvent> events;
      ORV_TRY(catch_up_group(*p.w.engine, s, p.room, events));
      return events.size();
    });
    state.PauseTiming();
    if (!r || *r != static_cast<size_t>(kMessages)) state.SkipWithError("not every message applied");
    const uint64_t reads = p.w.server->requests(test_relay::RouteId::kGetGroupMessages);
    auto snapshot = p.w.with_session([&](UnlockedSession& s) {
      return s.identity().store->kv_get(kMlsNs, as_bytes(kMlsProviderKey));
    });
    const double cycles = static_cast<double>(kMessages / kPageItems);
    state.counters["page_reads"] = static_cast<double>(reads);
    if (snapshot && *snapshot) {
      state.counters["snapshot_bytes_per_cycle"] = static_cast<double>((*snapshot)->size());
      state.counters["snapshot_bytes_all_cycles"] = static_cast<double>((*snapshot)->size()) * cycles;
    }
    fresh.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CatchUp)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Library(benchmark::State& state) {
  Posted p;
  for (auto _ : state) {
    state.PauseTiming();
    mls::Group group = *mls::Group::deserialize(p.saved);
    state.ResumeTiming();
    uint64_t cursor = 0;
    size_t opened = 0;
    for (;;) {
      auto page = p.w.engine->relay().get_group_messages({}, p.stream, p.read_key, cursor);
      if (!page) state.SkipWithError("read failed");
      if (!page || page->empty()) break;
      for (const auto& item : *page) {
        cursor = std::max(cursor, item.sequence);
        if (item.commit) continue;
        if (!group.process(item.message)) state.SkipWithError("decrypt failed");
        ++opened;
      }
    }
    if (opened != static_cast<size_t>(kMessages)) state.SkipWithError("not every message opened");
  }
}
BENCHMARK(BM_Library)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orv::engine
BENCHMARK_MAIN();
