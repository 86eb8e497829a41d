// AssetService::get of the largest compressed page script against one
// BrotliDecoderDecompress call into a buffer of the right size. Goal: get
// within 1.2 times. (The first screen's script is stored as it is; the one
// measured here is the app shell's chunk.)
#include <benchmark/benchmark.h>
#include <brotli/decode.h>

#include <string_view>
#include <vector>

#include "desktop/shell/assets.h"

namespace {

const orv::desktop::AssetEntry* page_script() {
  const orv::desktop::AssetEntry* best = nullptr;
  for (const auto& e : orv::desktop::PageAssets()) {
    if (e.compressed && e.path.size() > 3 && e.path.substr(e.path.size() - 3) == ".js" &&
        (!best || e.length > best->length)) {
      best = &e;
    }
  }
  return best;
}

void BM_AssetGet(benchmark::State& state) {
  const auto* e = page_script();
  if (!e) {
    state.SkipWithError("no page script");
    return;
  }
  orv::desktop::AssetService assets(orv::desktop::PageAssets());
  for (auto _ : state) {
    auto got = assets.get(e->path);
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e->length));
}
BENCHMARK(BM_AssetGet);

void BM_OneShotDecompress(benchmark::State& state) {
  const auto* e = page_script();
  if (!e) {
    state.SkipWithError("no page script");
    return;
  }
  for (auto _ : state) {
    std::vector<uint8_t> out(e->length);
    size_t size = out.size();
    auto r = BrotliDecoderDecompress(e->stored.size(), e->stored.data(), &size, out.data());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(e->length));
}
BENCHMARK(BM_OneShotDecompress);

}  // namespace

BENCHMARK_MAIN();
