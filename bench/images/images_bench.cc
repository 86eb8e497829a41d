// The avatar pipeline on the largest pictures it meets: a 4,000 x 3,000
// photograph as JPEG, and an 8,192 x 8,191 PNG — grey, the largest picture
// whose decoding stays inside the 128 MiB cap — beside the same size in RGB,
// which is refused from its header. The pictures are made when the program
// starts.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "core/images/avatar.h"
#include "core/images/internal/test_images.h"

namespace orv::images {
namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "images_bench: %s\n", what);
    std::abort();
  }
}

const Bytes& photo_jpeg() {
  static const Bytes b = [] {
    Bytes j = testing::jpeg_of(testing::pattern(4000, 3000, 3), 85);
    check(j.size() <= kMaxAvatarSourceBytes, "the JPEG is over 2 MiB");
    return j;
  }();
  return b;
}

// Columns of a horizontal ramp: every row equal, so the PNG's row filter
// leaves little to compress and the file stays under 2 MiB.
Image ramp(uint32_t w, uint32_t h, uint8_t channels) {
  Image img = Image::make(w, h, channels).value();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.pixel(x, y);
      for (uint8_t c = 0; c < channels; ++c) p[c] = static_cast<uint8_t>((x >> 5) + c * 40);
    }
  }
  return img;
}

const Bytes& big_grey_png() {
  static const Bytes b = [] {
    Bytes p = testing::png_of(ramp(8192, 8191, 1));
    check(p.size() <= kMaxAvatarSourceBytes, "the grey PNG is over 2 MiB");
    return p;
  }();
  return b;
}

const Bytes& big_rgb_png() {
  static const Bytes b = testing::png_of(ramp(8192, 8191, 3));
  return b;
}

void BM_AvatarFromJpeg4000x3000(benchmark::State& state) {
  const Bytes& in = photo_jpeg();
  for (auto _ : state) {
    auto out = process_avatar(in);
    check(out.has_value(), "the JPEG was refused");
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["input_bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_AvatarFromJpeg4000x3000)->Unit(benchmark::kMillisecond);

void BM_AvatarFromPng8192x8191Grey(benchmark::State& state) {
  const Bytes& in = big_grey_png();
  for (auto _ : state) {
    auto out = process_avatar(in);
    check(out.has_value(), "the grey PNG was refused");
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["input_bytes"] = static_cast<double>(in.size());
}
BENCHMARK(BM_AvatarFromPng8192x8191Grey)->Unit(benchmark::kMillisecond);

void BM_AvatarRefusesPng8192x8191Rgb(benchmark::State& state) {
  const Bytes& in = big_rgb_png();
  for (auto _ : state) {
    auto out = process_avatar(in);
    check(!out.has_value() && out.error().kind == ImageErrorKind::kDecodedTooLarge,
          "the RGB PNG was not refused from its header");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_AvatarRefusesPng8192x8191Rgb)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orv::images

BENCHMARK_MAIN();
