/*
 * Runs real encoded pictures through the avatar pipeline and checks the PNG that comes out, or the
 * refusal. Most tests are tables whose rows give an input and the expected outcome() string, so
 * successes and errors are compared in the same way. Output is read back with libpng and not with
 * the pipeline's own decoder, so a mistake shared by its reader and writer would still show. The
 * file tests write into a temporary folder and cover what read_avatar_file accepts before any
 * decoding takes place.
 */
#include "core/images/avatar.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto/blake3.h"
#include "core/images/internal/test_images.h"

namespace orv::images {
namespace {

using testing::pattern;
using testing::png_declaring;
using testing::png_of;

// Avatar is what the PNG bytes say about themselves, read back independently
// of the pipeline's own header reader.
struct Avatar {
  int width = 0;
  int height = 0;
  int channels = 0;
  int bit_depth = 0;
  uint8_t colour_type = 0;
};

// Reads the size and channels through libpng, then takes bit depth and colour type straight from
// the file. They sit at offsets 24 and 25: 8 bytes of signature, 4 of chunk length, 4 of chunk
// type, then 4 each for width and height.
Avatar inspect(const Bytes& png) {
  Avatar a;
  EXPECT_EQ(sniff_format(png), ImageFormat::kPng);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  a.width = static_cast<int>(image.width);
  a.height = static_cast<int>(image.height);
  a.channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
  // Only the header was read. png_image_finish_read, which would release the reader's memory, is
  // not called here, so it has to be freed by hand.
  png_image_free(&image);
  a.bit_depth = png[24];
  a.colour_type = png[25];
  return a;
}

// rgb_pixels decodes an avatar to RGB with libpng's simplified reader.
std::vector<uint8_t> rgb_pixels(const Bytes& png, int& width, int& height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size()));
  // Must be set before the buffer is sized, since PNG_IMAGE_SIZE depends on the format. It makes
  // libpng deliver three bytes per pixel whatever the file holds.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) << image.message;
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  return px;
}

// Reduces a result to one string, either the error's name or width x height x channels such as
// "256x192x3", so that a table row needs a single expected value.
std::string outcome(const ImageResult<Bytes>& r) {
  if (!r.has_value()) return r.error().to_string();
  Avatar a = inspect(*r);
  return std::to_string(a.width) + "x" + std::to_string(a.height) + "x" + std::to_string(a.channels);
}

// Covers scaling, the channel count of the output and the accepted formats. 4,000 x 3,000 shrinks
// by 256/4,000 to 256 x 192. For 8,192 x 10 the short side works out at 10/32, about 0.3, and must
// still come out as 1 pixel and not 0.
TEST(ProcessAvatar, SizesAndChannels) {
  struct Case {
    const char* why;
    Bytes picture;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a 4,000 x 3,000 photograph fits 256 x 192", testing::jpeg_of(pattern(4000, 3000, 3), 70),
       "256x192x3"},
      {"100 x 40 is not enlarged", png_of(pattern(100, 40, 3)), "100x40x3"},
      {"1,000 x 3 becomes 256 x 1", png_of(pattern(1000, 3, 3)), "256x1x3"},
      {"grey comes out RGB", png_of(pattern(50, 20, 1)), "50x20x3"},
      {"grey with alpha comes out RGBA", png_of(pattern(50, 20, 2)), "50x20x4"},
      {"RGBA stays RGBA", png_of(pattern(300, 300, 4)), "256x256x4"},
      {"8,192 x 10 is at the limit", png_of(pattern(8192, 10, 3)), "256x1x3"},
      {"a progressive JPEG", testing::jpeg_of(pattern(600, 300, 3), 85, true), "256x128x3"},
      {"an interlaced PNG", testing::png_interlaced_of(pattern(300, 300, 4)), "256x256x4"},
      {"a lossless WebP with alpha", testing::webp_lossless_rgba(pattern(40, 30, 4)), "40x30x4"},
      {"a GIF comes out RGBA",
       testing::gif_frames(2, 2, {{0, 1, 2, 3}}), "2x2x4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = process_avatar(c.picture);
    EXPECT_EQ(outcome(r), c.want);
    // A refusal has already failed the comparison above; the check only keeps it from being
    // dereferenced here.
    if (r.has_value()) {
      Avatar a = inspect(*r);
      // The channel count does not show the sample depth, so it is checked separately.
      EXPECT_EQ(a.bit_depth, 8);
      EXPECT_LE(r->size(), kMaxAvatarBytes);
    }
  }
}

TEST(ProcessAvatar, NoiseFallsBackTo192) {
  // 256 x 256 RGBA noise is 262,144 bytes of pixels before any PNG framing,
  // so the first attempt is over the cap and the second is kept.
  Bytes picture = png_of(testing::noise(256, 256, 4));
  // Confirms the premise: a PNG of this noise at full size really is over the cap. If the encoder
  // ever got it under, the fallback would not be exercised. At 192 the pixels come to 192 x 192 x
  // 4 = 147,456 bytes, which leaves ample room.
  ASSERT_GT(png_of(testing::noise(256, 256, 4)).size(), kMaxAvatarBytes);
  auto r = process_avatar(picture);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(outcome(r), "192x192x4");
}

TEST(ProcessAvatar, ExifOrientationSwapsTheSides) {
  // Stored 40 wide and 20 high; orientation 6 asks for a quarter turn
  // clockwise, so the avatar is 20 wide and 40 high, and what was the
  // stored grid's left edge is now its top.
  Image stored = testing::solid(40, 20, {240, 240, 240});
  // Paints a blue band 8 columns wide along the left edge of a light grey picture. The band shows
  // which way the picture was turned, which the swapped sides alone would not.
  for (uint32_t y = 0; y < 20; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      uint8_t* p = stored.pixel(x, y);
      p[0] = 20;
      p[1] = 20;
      p[2] = 200;
    }
  }
  struct Case {
    const char* why;
    Bytes picture;
    std::string want;
  };
  // The same EXIF block goes into both the JPEG and the PNG, so the two rows differ only in the
  // container.
  const Bytes tiff6 = testing::tiff_with_orientation(6);
  const std::vector<Case> cases = {
      {"JPEG, orientation 6", testing::with_jpeg_exif(testing::jpeg_of(stored, 95), tiff6),
       "20x40x3"},
      {"PNG, orientation 6", testing::with_png_exif(png_of(stored), tiff6), "20x40x3"},
      {"JPEG without EXIF", testing::jpeg_of(stored, 95), "40x20x3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = process_avatar(c.picture);
    ASSERT_EQ(outcome(r), c.want);
  }
  // The pixel check uses the PNG row because PNG is lossless and 40 x 20 is not scaled, so the
  // colours can be compared exactly.
  auto r = process_avatar(cases[1].picture);
  ASSERT_TRUE(r.has_value());
  int w = 0, h = 0;
  const std::vector<uint8_t> px = rgb_pixels(*r, w, h);
  ASSERT_EQ(px.size(), size_t(w) * size_t(h) * 3);
  // The index picks the blue byte of column 10 in row 2; with w = 20 that is (40 + 10) * 3 + 2 =
  // 152. The 8 columns of the band have become rows 0 to 7, so row 2 lies inside it and row h - 3
  // = 37 well outside. A turn the other way would swap the two values.
  EXPECT_EQ(px[(2 * w + 10) * 3 + 2], 200) << "the blue band is at the top";
  EXPECT_EQ(px[((h - 3) * w + 10) * 3 + 2], 240) << "and not at the bottom";
}

// Each row must be refused for its own reason, and all of these reasons must reach the user as the
// same invalid input.
TEST(ProcessAvatar, Refusals) {
  struct Case {
    const char* why;
    Bytes picture;
    std::string want;
  };
  Bytes too_long = png_of(pattern(16, 16, 3));
  // Pads a valid small PNG with zeros to one byte over the limit, so its length is the only ground
  // for refusing it.
  too_long.resize(kMaxAvatarSourceBytes + 1, 0);
  Bytes truncated = png_of(pattern(64, 64, 3));
  // Half the file still holds the signature and header, so it passes the format check and fails
  // during decoding.
  truncated.resize(truncated.size() / 2);
  // 8,192 x 8,192 keeps both sides within their limit, but at 3 bytes a pixel it needs 201,326,592
  // bytes, more than the 134,217,728 allowed. That row only declares its size in the header, so
  // the test does not have to build such a picture.
  const std::vector<Case> cases = {
      {"8,193 x 10", png_of(pattern(8193, 10, 3)), "DimensionsTooLarge"},
      {"8,192 x 8,192 RGB, from its header", png_declaring(8192, 8192, 2), "DecodedTooLarge"},
      {"BMP", testing::bmp_file(4, 4), "UnsupportedFormat"},
      {"TIFF", testing::tiff_file(), "UnsupportedFormat"},
      {"ICO", Bytes{0, 0, 1, 0, 1, 0, 16, 16, 0, 0}, "UnsupportedFormat"},
      {"empty", Bytes{}, "UnsupportedFormat"},
      {"text", to_bytes("not a picture at all"), "UnsupportedFormat"},
      {"2,097,153 bytes", too_long, "FileTooLarge"},
      {"a PNG cut in half", truncated, "Damaged"},
      {"a JPEG whose Huffman table after FF FF overran the decoder",
       testing::jpeg_table_after_fill_bytes(), "Damaged"},
      {"a JPEG whose scan uses an undefined Huffman table",
       testing::jpeg_scan_with_undefined_table(), "Damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = process_avatar(c.picture);
    // An assertion, because the next line reads r.error(), which exists only after a refusal.
    ASSERT_EQ(outcome(r), c.want);
    EXPECT_EQ(avatar_engine_error(r.error()).display(), "invalid avatar");
  }
}

// Calls the mapping directly, which covers kinds that the refusal table does not produce.
TEST(ProcessAvatar, EngineErrors) {
  EXPECT_EQ(avatar_engine_error(ImageError::of(ImageErrorKind::kInternal)).display(),
            "internal error");
  EXPECT_EQ(avatar_engine_error(ImageError::of(ImageErrorKind::kEncodedTooLarge)).display(),
            "invalid avatar");
  EXPECT_EQ(avatar_engine_error(ImageError::of(ImageErrorKind::kNotRegularFile)).field(), "avatar");
}

TEST(AvatarHash, IsPlainBlake3OfThePng) {
  Bytes png = process_avatar(png_of(pattern(10, 10, 3))).value();
  EXPECT_EQ(avatar_hash(png), crypto::blake3(png));
  // The hash names the avatar, so encoding the same picture twice has to give identical bytes;
  // otherwise one picture would get two names.
  EXPECT_EQ(process_avatar(png_of(pattern(10, 10, 3))).value(), png) << "the same picture, the same bytes";
}

// Gives each test a folder of its own and removes it afterwards, with everything the test put
// there.
class AvatarFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep runs that happen at the same time out of each other's
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("orv-avatar-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary that is closed at the end of this statement, so the bytes are
    // written out before the path is returned.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  std::filesystem::path dir_;
};

// Tests the limit from both sides: exactly 2,097,152 bytes are read and one more is refused. The
// content is no picture at all, which shows that this step judges the size and leaves the format
// to process_avatar.
TEST_F(AvatarFileTest, ReadsUpToTheLimit) {
  Bytes exact(kMaxAvatarSourceBytes, 0x41);
  Bytes over(kMaxAvatarSourceBytes + 1, 0x41);
  auto ok = read_avatar_file(write("exact.png", exact));
  ASSERT_TRUE(ok.has_value()) << ok.error().to_string();
  EXPECT_EQ(ok->size(), kMaxAvatarSourceBytes);
  auto refused = read_avatar_file(write("over.png", over));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "FileTooLarge");
  EXPECT_EQ(avatar_engine_error(refused.error()).display(), "invalid avatar");
}

TEST_F(AvatarFileTest, TheNameDoesNotMatter) {
  struct Case {
    const char* name;
    Bytes content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"photo.jpg", png_of(pattern(30, 20, 3)), "30x20x3"},
      {"picture", png_of(pattern(30, 20, 3)), "30x20x3"},
      {"notes.png", to_bytes("a text file whose name ends in png"), "UnsupportedFormat"},
      {"empty.png", Bytes{}, "UnsupportedFormat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = read_avatar_file(write(c.name, c.content));
    // Reading succeeds even for the text file and the empty one; the refusal expected in those
    // rows comes from process_avatar.
    ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
    EXPECT_EQ(outcome(process_avatar(*bytes)), c.want);
  }
}

// Covers paths that exist but are not regular files, and one that does not exist. A folder and a
// missing file come back as Io with the system's own text, the others as NotRegularFile.
TEST_F(AvatarFileTest, OnlyRegularFilesAreRead) {
  const std::string fifo = (dir_ / "pipe.png").string();
  // If the pipe could not be made, its row would meet a missing file and test something else.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* why;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Opening a pipe for reading would wait for a writer for ever; the
      // reader must come back at once.
      {"a named pipe", fifo, "NotRegularFile"},
      {"a character device", "/dev/zero", "NotRegularFile"},
      {"a folder", dir_.string(), "Io(Is a directory)"},
      {"a missing file", (dir_ / "missing.png").string(), "Io(No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = read_avatar_file(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
}

// The check for a regular file applies to what a link points to, not to the link itself, so a
// picture picked through a link still works.
TEST_F(AvatarFileTest, FollowsALinkToARegularFile) {
  std::string target = write("real.png", png_of(pattern(5, 5, 3)));
  std::string link = (dir_ / "link.png").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto r = read_avatar_file(link);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(outcome(process_avatar(*r)), "5x5x3");
}

}  // namespace
}  // namespace orv::images
