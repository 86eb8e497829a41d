// Writes the seed pictures of the avatar pipeline target, each a few hundred
// bytes: a progressive JPEG (and one with EXIF orientation 6), a grey and a
// CMYK JPEG, an interlaced PNG, an animated GIF whose second frame is
// interlaced and transparent, a lossy and an animated WebP, PNG headers
// declaring sizes past the limits, and the two hostile JPEGs of the tests.
// Every picture but those last four must make an avatar.
//
//   images_write_seeds <dir>   writes <dir>/avatar_pipeline_fuzzer/*
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/images/avatar.h"
#include "core/images/internal/test_images.h"

namespace {

using namespace orv;
using namespace orv::images;

std::filesystem::path g_dir;

void write(const std::string& name, const Bytes& bytes, bool must_decode) {
  if (must_decode && !process_avatar(bytes).has_value()) {
    std::fprintf(stderr, "images_write_seeds: %s makes no avatar\n", name.c_str());
    std::exit(1);
  }
  std::ofstream f(g_dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: images_write_seeds <dir>\n");
    return 2;
  }
  g_dir = std::filesystem::path(argv[1]) / "avatar_pipeline_fuzzer";
  std::filesystem::create_directories(g_dir);
  using testing::pattern;
  const Bytes progressive = testing::jpeg_of(pattern(16, 16, 3), 50, true);
  write("progressive.jpg", progressive, true);
  write("progressive-exif6.jpg",
        testing::with_jpeg_exif(progressive, testing::tiff_with_orientation(6)), true);
  write("grey.jpg", testing::jpeg_of(pattern(8, 8, 1), 50), true);
  write("cmyk.jpg", testing::jpeg_of(pattern(8, 8, 4), 50), true);
  write("interlaced.png", testing::png_interlaced_of(pattern(9, 9, 4)), true);
  std::vector<uint8_t> second(6 * 4);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i % 4);
  write("animated.gif",
        testing::gif_of(8, 8,
                        {testing::GifFrame{0, 0, 8, 8, std::vector<uint8_t>(64, 2)},
                         testing::GifFrame{1, 2, 6, 4, second, true, 3}}),
        true);
  write("lossy.webp", testing::webp_lossy(pattern(16, 16, 3)), true);
  write("animated.webp", testing::webp_animation(8, 8, {{200, 0, 0, 255}, {0, 200, 0, 128}}), true);
  write("png-8193x10.png", testing::png_declaring(8193, 10), false);
  write("png-8192x8192.png", testing::png_declaring(8192, 8192), false);
  write("jpeg-table-after-fill-bytes.jpg", testing::jpeg_table_after_fill_bytes(), false);
  write("jpeg-undefined-table.jpg", testing::jpeg_scan_with_undefined_table(), false);
  return 0;
}
