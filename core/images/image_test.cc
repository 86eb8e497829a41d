/*
 * Exercises the picture code from raw bytes to finished pixels: recognising a format, reading a
 * header, decoding under limits, then turning a picture upright and scaling it down. Most tests
 * build a table of inputs with the helpers from test_images.h, then run one loop that names the
 * case in a trace and compares the outcome. Failures are compared by error name, so a table can
 * mix accepted and refused inputs. The tests share only constants and a stateless helper, so they
 * can run in any order.
 */
#include "core/images/image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/images/exif.h"
#include "core/images/internal/codecs.h"
#include "core/images/internal/test_images.h"

namespace orv::images {
namespace {

using namespace std::string_view_literals;

using testing::gif_frames;
using testing::pattern;
using testing::png_declaring;
using testing::png_of;
using testing::solid;
using testing::webp_animation;
using testing::webp_lossless_rgba;
using testing::webp_lossy;

// Width, height and decoded bytes, in that order. The byte limit is 128 MiB, so an 8,192 square
// grey picture (64 MiB) fits while the same square in RGB (192 MiB) does not, although both sides
// are at their limit.
const DecodeLimits kLimits{8192, 8192, 134'217'728};

// Folds a result into one string, "ok" or the error's name, so success and each kind of refusal
// fit the same column of a table and a mismatch prints readably.
std::string kind_of(const ImageResult<DecodedImage>& r) {
  return r.has_value() ? "ok" : r.error().to_string();
}

TEST(ImageFormat, SniffedFromLeadingBytesOnly) {
  struct Case {
    const char* why;
    Bytes bytes;
    ImageFormat want;
  };
  // The sv suffix matters where a literal holds zero bytes: "RIFF\x10\0\0\0WEBPVP8 " is 16 bytes
  // long, but read as a C string it would end after five and never reach the WEBP tag.
  const std::vector<Case> cases = {
      {"PNG signature", png_of(solid(2, 2, {1, 2, 3})), ImageFormat::kPng},
      {"JPEG start of image", {0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::kJpeg},
      {"GIF87a", to_bytes("GIF87a......"), ImageFormat::kGif},
      {"GIF89a", to_bytes("GIF89a......"), ImageFormat::kGif},
      {"RIFF container of WebP", to_bytes("RIFF\x10\0\0\0WEBPVP8 "sv), ImageFormat::kWebp},
      {"RIFF container of WAVE", to_bytes("RIFF\x10\0\0\0WAVEfmt "sv), ImageFormat::kUnknown},
      {"BMP", testing::bmp_file(2, 2), ImageFormat::kUnknown},
      {"little-endian TIFF", testing::tiff_file(), ImageFormat::kUnknown},
      {"ICO", {0, 0, 1, 0, 1, 0, 16, 16}, ImageFormat::kUnknown},
      {"Radiance HDR", to_bytes("#?RADIANCE\n"), ImageFormat::kUnknown},
      {"PSD", to_bytes("8BPS\0\1"sv), ImageFormat::kUnknown},
      {"a PNG signature cut short", {0x89, 'P', 'N', 'G'}, ImageFormat::kUnknown},
      {"text", to_bytes("hello, this is not a picture"), ImageFormat::kUnknown},
      {"nothing", {}, ImageFormat::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Names are compared instead of enum values so that a failure prints the formats in words.
    EXPECT_EQ(image_format_name(sniff_format(c.bytes)), std::string(image_format_name(c.want)));
  }
}

TEST(ImageHeader, ChannelsAsTheDecoderDeliversThem) {
  struct Case {
    const char* why;
    Bytes bytes;
    uint32_t width;
    uint8_t channels;
    uint8_t bytes_per_sample;
  };
  Bytes rgb_trns = png_declaring(4, 4, 2);
  {
    // A tRNS chunk between IHDR and IDAT adds alpha to an RGB picture.
    Bytes chunk;
    // For an RGB picture tRNS holds one 16-bit sample per channel, so these six bytes name the
    // colour (1, 2, 3) as the transparent one.
    testing::png_chunk(chunk, "tRNS", Bytes{0, 1, 0, 2, 0, 3});
    // Offset 33 is the first byte after IHDR: 8 bytes of signature, then 25 of chunk (4 length, 4
    // type, 13 data, 4 checksum).
    rgb_trns.insert(rgb_trns.begin() + 33, chunk.begin(), chunk.end());
  }
  // The expected values describe decoded pixels, not stored ones: 2-bit grey still takes a whole
  // byte per sample, a palette index becomes three channels, and four-component JPEG becomes RGB.
  const std::vector<Case> cases = {
      {"grey", png_declaring(4, 4, 0), 4, 1, 1},
      {"grey, 2 bits", png_declaring(4, 4, 0, 2), 4, 1, 1},
      {"RGB", png_declaring(4, 4, 2), 4, 3, 1},
      {"RGB with tRNS", rgb_trns, 4, 4, 1},
      {"palette", png_declaring(4, 4, 3), 4, 3, 1},
      {"grey and alpha", png_declaring(4, 4, 4), 4, 2, 1},
      {"RGBA", png_declaring(4, 4, 6), 4, 4, 1},
      {"RGBA, 16 bits", png_declaring(4, 4, 6, 16), 4, 4, 2},
      {"JPEG, three components", testing::jpeg_of(pattern(8, 8, 3)), 8, 3, 1},
      {"JPEG, one component", testing::jpeg_of(pattern(8, 6, 1)), 8, 1, 1},
      {"JPEG, progressive", testing::jpeg_of(pattern(8, 8, 3), 85, true), 8, 3, 1},
      {"JPEG, CMYK comes out RGB", testing::jpeg_of(pattern(8, 8, 4)), 8, 3, 1},
      {"PNG, interlaced", testing::png_interlaced_of(pattern(8, 8, 2)), 8, 2, 1},
      {"GIF", gif_frames(2, 2, {{0, 1, 2, 3}}), 2, 4, 1},
      {"WebP lossy", webp_lossy(pattern(8, 8, 3)), 8, 3, 1},
      {"WebP lossless with alpha", webp_lossless_rgba(pattern(8, 8, 4)), 8, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto h = read_image_header(c.bytes);
    // ASSERT leaves the test at the first header that fails, because the lines below dereference
    // the result.
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->width, c.width);
    EXPECT_EQ(h->channels, c.channels);
    EXPECT_EQ(h->bytes_per_sample, c.bytes_per_sample);
  }
}

TEST(ImageHeader, BrokenHeadersAreDamaged) {
  struct Case {
    const char* why;
    Bytes bytes;
  };
  // A correct signature followed directly by IEND, so the format is recognised and only the
  // missing IHDR can cause the refusal.
  Bytes no_ihdr = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  testing::png_chunk(no_ihdr, "IEND", {});
  // Each input gets past the signature and breaks one rule further in. The overlong JPEG segment,
  // for example, claims 0x4000 = 16,384 bytes with a single byte behind its length field, and the
  // GIF has two of the seven bytes of its screen descriptor.
  const std::vector<Case> cases = {
      {"PNG without IHDR", no_ihdr},
      {"PNG of width 0", png_declaring(0, 4)},
      {"PNG of colour type 5", png_declaring(4, 4, 5)},
      {"PNG palette of 16 bits", png_declaring(4, 4, 3, 16)},
      {"JPEG cut after SOI", {0xFF, 0xD8, 0xFF}},
      {"JPEG scan before any frame", {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02}},
      {"JPEG segment longer than the file", {0xFF, 0xD8, 0xFF, 0xE0, 0x40, 0x00, 0x01}},
      {"GIF cut inside the screen descriptor", to_bytes("GIF89a\x02\0"sv)},
      {"WebP container without a bitstream", to_bytes("RIFF\x04\0\0\0WEBP"sv)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto h = read_image_header(c.bytes);
    ASSERT_FALSE(h.has_value());
    // The name is checked as well as the failure, so a broken header cannot pass by being reported
    // as some other error.
    EXPECT_EQ(h.error().to_string(), "Damaged");
  }
}

TEST(DecodeImage, RefusesFromTheHeaderBeforeDecoding) {
  struct Case {
    const char* why;
    Bytes bytes;
    std::string want;
  };
  // Every one of these files is a few dozen bytes; a decoder that trusted the
  // header would allocate gigabytes before noticing the data is missing.
  const std::vector<Case> cases = {
      {"8,193 wide", png_declaring(8193, 10), "DimensionsTooLarge"},
      {"8,193 high", png_declaring(10, 8193), "DimensionsTooLarge"},
      {"4 billion wide", png_declaring(0xFFFFFFFFu, 1), "DimensionsTooLarge"},
      {"8,192 square RGB is 192 MiB", png_declaring(8192, 8192, 2), "DecodedTooLarge"},
      {"8,192 square RGBA is 256 MiB", png_declaring(8192, 8192, 6), "DecodedTooLarge"},
      {"8,192 x 2,731 RGB, 16 bits, is just over", png_declaring(8192, 2731, 2, 16),
       "DecodedTooLarge"},
      {"8,192 x 8,191 grey passes every size check, then the data is missing",
       png_declaring(8192, 8191, 0), "Damaged"},
      // 64 MiB of pixels and the decoder's row buffers fit; the rows never come.
      {"8,192 square grey fits, then the data is missing", png_declaring(8192, 8192, 0),
       "Damaged"},
  };
  // The 16-bit case shows that stored sample size counts towards the limit: 8,192 x 2,731 x 3
  // channels x 2 bytes is 134,234,112, which is 16,384 over, though the pixels delivered have 8
  // bits. "Damaged" in the last two cases proves the size checks were passed, since the missing
  // data is only noticed later.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kind_of(decode_image(c.bytes, kLimits)), c.want);
  }
}

TEST(DecodeImage, HostileJpegsAreRefusedCleanly) {
  // Each of these once made a decoder write or read memory it did not own;
  // now each must come back as a plain refusal. Under AddressSanitizer with
  // fresh heap blocks filled (max_malloc_fill_size=1000000,
  // malloc_fill_byte=255) any read of memory never written shows too.
  struct Case {
    const char* why;
    Bytes bytes;
    std::string want;
  };
  // A table whose 16 counts add up to 272 codes, where 256 is the most.
  Bytes table = {0xFF, 0xC4, 0x01, 0x23, 0x00};
  // Sixteen code lengths with 17 codes each give 272. The segment length 0x0123 = 291 agrees with
  // that (2 for itself, 1 for the table id, 16 counts, 272 values), so the count is the only thing
  // wrong with the segment.
  for (int i = 0; i < 16; ++i) table.push_back(17);
  table.resize(table.size() + 272, 0x01);
  Bytes oversized_table = testing::jpeg_of(pattern(16, 16, 3));
  // Offset 2 is just behind the start-of-image marker, so the decoder meets this table before
  // anything else in the file.
  oversized_table.insert(oversized_table.begin() + 2, table.begin(), table.end());
  // A table segment that claims more bytes than the file has left.
  Bytes cut = testing::jpeg_of(pattern(16, 16, 3));
  // Keeps only the start-of-image marker. The segment added next claims 0x01A2 = 418 bytes, but
  // the file ends 8 bytes after its marker.
  cut.resize(2);
  cut.insert(cut.end(), {0xFF, 0xC4, 0x01, 0xA2, 0x00, 0x00, 0x01, 0x05, 0xFF, 0xFF});
  // A progressive picture whose scan list goes on far past any encoder's.
  Bytes many_scans = testing::jpeg_of(pattern(8, 8, 1), 85, true);
  many_scans.resize(many_scans.size() - 2);  // the end marker
  // The loop runs one time more than the limit, so the file is over it however many scans the
  // encoder wrote itself. Deriving the count from kMaxJpegScans keeps the case valid if the limit
  // changes.
  for (int i = 0; i <= internal::kMaxJpegScans; ++i) {
    // One more first DC scan of the one component (point transform 0),
    // redundant once the picture is complete but valid, with two bytes of
    // data.
    many_scans.insert(many_scans.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00,
                                         0x10, 0x00});
  }
  // Puts the end marker back, so the file is complete and the number of scans is what sets it
  // apart.
  many_scans.insert(many_scans.end(), {0xFF, 0xD9});
  const std::vector<Case> cases = {
      {"a Huffman table of 272 codes", oversized_table, "Damaged"},
      {"a Huffman table cut off by the end of the file", cut, "Damaged"},
      {"a Huffman table after FF FF in the scan data, past a 257-entry array",
       testing::jpeg_table_after_fill_bytes(), "Damaged"},
      {"a scan that uses a Huffman table never defined", testing::jpeg_scan_with_undefined_table(),
       "Damaged"},
      {"more scans than the limit", many_scans, "Damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kind_of(decode_image(c.bytes, kLimits)), c.want);
  }
  // A table of exactly 256 codes is within bounds (and replaced by the
  // file's own tables later).
  Bytes fine = {0xFF, 0xC4, 0x01, 0x13, 0x00};
  // The counterpart at the boundary: 16 x 16 = 256 codes, with a segment length of 0x0113 = 275 (2
  // + 1 + 16 + 256). It guards against a bounds check that is off by one and refuses the largest
  // legal table.
  for (int i = 0; i < 16; ++i) fine.push_back(16);
  fine.resize(fine.size() + 256, 0x01);
  Bytes jpeg = testing::jpeg_of(pattern(16, 16, 3));
  jpeg.insert(jpeg.begin() + 2, fine.begin(), fine.end());
  EXPECT_EQ(kind_of(decode_image(jpeg, kLimits)), "ok");
}

TEST(DecodeImage, DecoderAllocationsAreCapped) {
  struct Case {
    const char* why;
    Bytes bytes;
    uint64_t max_bytes;
    std::string want;
  };
  // 1,000 x 1,000 RGB is 3,000,000 bytes of pixels; libpng needs tens of
  // kilobytes beside them (its structures, the inflate window, two rows).
  const Bytes png = png_of(pattern(1000, 1000, 3));
  // 2,048 x 2,048 grey is 4 MiB of pixels; a progressive picture also keeps
  // every coefficient until the last scan, 8 MiB more.
  const Bytes baseline = testing::jpeg_of(pattern(2048, 2048, 1));
  // Same pixels and quality setting as a baseline file would carry, but coefficients are 2 bytes
  // each: 2,048 x 2,048 x 2 = 8 MiB on top of 4 MiB of pixels. The 12 MiB total lies between the
  // 10 and 13 MiB limits used below.
  const Bytes progressive = testing::jpeg_of(pattern(2048, 2048, 1), 85, true);
  // The PNG limits leave 1,000 and 200,000 bytes beside the 3,000,000 of pixels, below and above
  // what libpng needs for itself. A change in the decoder's own memory use can therefore move
  // these results without any pixel changing.
  const std::vector<Case> cases = {
      {"PNG, pixels fit but libpng's own memory does not", png, 3'001'000, "DecodedTooLarge"},
      {"PNG, room for both", png, 3'200'000, "ok"},
      {"baseline JPEG within 10 MiB", baseline, 10'485'760, "ok"},
      {"progressive JPEG over 10 MiB with its coefficients", progressive, 10'485'760,
       "DecodedTooLarge"},
      {"progressive JPEG within 13 MiB", progressive, 13'631'488, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(kind_of(decode_image(c.bytes, DecodeLimits{8192, 8192, c.max_bytes})), c.want);
  }
  // The header says what the coefficients take, before anything is decoded.
  EXPECT_EQ(read_image_header(baseline)->working_bytes, 0u);
  // One 2-byte coefficient for each of the 2,048 x 2,048 samples. The figure must be known from
  // the header so that a picture can be refused before its scans are read.
  EXPECT_EQ(read_image_header(progressive)->working_bytes, 8'388'608u);
}

TEST(DecodeImage, PixelsSurviveEveryFormat) {
  // Large blocks of one colour survive lossy coding within a small error.
  Image src = Image::make(16, 16, 3).value();
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // Left half red, right half blue. The two differ strongly in the first and third channels,
      // so a decoder that swapped RGB for BGR would miss by 190, far beyond any tolerance here.
      const std::array<uint8_t, 3> red = {220, 30, 30}, blue = {30, 30, 220};
      std::memcpy(src.pixel(x, y), x < 8 ? red.data() : blue.data(), 3);
    }
  }
  // The same picture as Adobe writes CMYK: inverted, no black ink (K 255).
  Image cmyk = Image::make(16, 16, 4).value();
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // Inverted ink amounts equal light: full cyan ink is no red. The RGB bytes can therefore be
      // copied unchanged as C, M and Y, and the decoded picture is compared with the same source
      // as the other formats.
      std::memcpy(cmyk.pixel(x, y), src.pixel(x, y), 3);
      cmyk.pixel(x, y)[3] = 255;
    }
  }
  struct Case {
    const char* why;
    Bytes bytes;
    int tolerance;
  };
  // Lossless formats must match exactly, hence tolerance 0; the lossy ones may be off by up to 24
  // per channel.
  const std::vector<Case> cases = {
      {"PNG", png_of(src), 0},
      {"PNG, interlaced", testing::png_interlaced_of(src), 0},
      {"JPEG", testing::jpeg_of(src, 95), 24},
      {"JPEG, progressive", testing::jpeg_of(src, 95, true), 24},
      {"JPEG, CMYK", testing::jpeg_of(cmyk, 95), 24},
      {"WebP lossy", webp_lossy(src), 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = decode_image(c.bytes, kLimits);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    ASSERT_EQ(d->image.width, 16u);
    ASSERT_EQ(d->image.channels, 3);
    // Columns 1 and 14 lie well inside the two halves, away from the colour edge between columns 7
    // and 8, where lossy coding may blur one colour into the other.
    for (uint32_t x : {1u, 14u}) {
      for (int ch = 0; ch < 3; ++ch) {
        EXPECT_NEAR(d->image.pixel(x, 8)[ch], src.pixel(x, 8)[ch], c.tolerance) << x << "/" << ch;
      }
    }
  }
}

TEST(DecodeImage, AnimationsGiveTheirFirstFrame) {
  {
    SCOPED_TRACE("GIF: frame one is red, green, blue, white; frame two all white");
    Bytes gif = gif_frames(2, 2, {{0, 1, 2, 3}, {3, 3, 3, 3}});
    auto d = decode_image(gif, kLimits);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    ASSERT_EQ(d->image.channels, 4);
    // The four palette colours in reading order: index 3 of the list is pixel (1, 1). The second
    // frame is all white, so decoding the wrong frame would change the first three pixels.
    const std::vector<std::array<uint8_t, 4>> want = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    for (uint32_t i = 0; i < 4; ++i) {
      const uint8_t* p = d->image.pixel(i % 2, i / 2);
      EXPECT_EQ((std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]}), want[i]) << i;
    }
  }
  {
    SCOPED_TRACE("WebP: a red frame, then a green one");
    // The second frame is half-transparent green, so both replacing and blending it over the first
    // would move the red value away from 200.
    Bytes anim = webp_animation(6, 4, {{200, 0, 0, 255}, {0, 200, 0, 128}});
    auto h = read_image_header(anim);
    ASSERT_TRUE(h.has_value());
    // The header reports the animation even though decoding yields a single still picture.
    EXPECT_TRUE(h->animated);
    auto d = decode_image(anim, kLimits);
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    ASSERT_EQ(d->image.width, 6u);
    ASSERT_EQ(d->image.height, 4u);
    const uint8_t* p = d->image.pixel(3, 2);
    EXPECT_EQ(p[0], 200);
    EXPECT_EQ(p[1], 0);
  }
}

TEST(DecodeImage, GifFirstFrameOnTheScreen) {
  using testing::GifFrame;
  // Screens of 4 x 4 painted by one frame; rows as strings of R, G, B, W
  // for opaque colours and . for transparent black.
  auto render = [](const Image& img) {
    std::string out;
    for (uint32_t y = 0; y < img.height; ++y) {
      if (y) out += '/';
      for (uint32_t x = 0; x < img.width; ++x) {
        const uint8_t* p = img.pixel(x, y);
        // Transparent pixels must also have zero colour. One with colour left behind falls through
        // to the next branch and shows as '?', as does partial transparency, and so fails the
        // comparison.
        if (p[3] == 0 && p[0] == 0 && p[1] == 0 && p[2] == 0) {
          out += '.';
        } else if (p[3] != 255) {
          out += '?';
        } else {
          // White has to be tested first, since it would also satisfy the tests for red and green.
          // Any other opaque colour ends up as B.
          out += p[0] == 255 && p[1] == 255 ? 'W' : p[0] == 255 ? 'R' : p[1] == 255 ? 'G' : 'B';
        }
      }
    }
    return out;
  };
  struct Case {
    const char* why;
    Bytes gif;
    std::string want;
  };
  // Index r mod 4 in each row r, so the rows spell R, G, B, W twice. Interlaced GIF stores rows in
  // the order 0, 4, 2, 6, 1, 3, 5, 7; painting them as they arrive would begin with two red rows.
  const std::vector<uint8_t> ramp8 = {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,
                                      0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
  // A frame lists its left, top, width and height, then its colour indexes. The first case puts
  // columns 1 and 2 on rows 2 and 3 and leaves the rest transparent; the two frames past an edge
  // overshoot by one pixel (3 + 2 and 4 + 1 on a screen of 4).
  const std::vector<Case> cases = {
      {"a 2 x 2 frame at (1, 2)", testing::gif_of(4, 4, {GifFrame{1, 2, 2, 2, {0, 1, 2, 3}}}),
       "..../..../.RG./.BW."},
      {"transparent index 3", testing::gif_of(4, 4, {GifFrame{0, 0, 4, 1, {0, 3, 1, 3}, false, 3}}),
       "R.G./..../..../...."},
      {"interlaced rows land in their places",
       testing::gif_of(4, 8, {GifFrame{0, 0, 4, 8, ramp8, true}}),
       "RRRR/GGGG/BBBB/WWWW/RRRR/GGGG/BBBB/WWWW"},
      {"the second frame is not painted",
       testing::gif_of(4, 1, {GifFrame{0, 0, 2, 1, {1, 1}}, GifFrame{0, 0, 4, 1, {2, 2, 2, 2}}}),
       "GG.."},
      {"a frame past the right edge", testing::gif_of(4, 4, {GifFrame{3, 0, 2, 1, {0, 0}}}),
       "Damaged"},
      {"a frame past the bottom edge", testing::gif_of(4, 4, {GifFrame{0, 4, 1, 1, {0}}}),
       "Damaged"},
      {"no colour table", testing::gif_of(2, 1, {GifFrame{0, 0, 2, 1, {0, 1}}}, false), "Damaged"},
      {"no frame", testing::gif_of(2, 2, {}), "Damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto d = decode_image(c.gif, kLimits);
    // The wanted string is either a painted screen or an error name, so both outcomes go through
    // one comparison.
    EXPECT_EQ(d.has_value() ? render(d->image) : d.error().to_string(), c.want);
  }
  // Cut inside the frame's data: the rows that never arrive are damage.
  Bytes cut = testing::gif_of(4, 4, {GifFrame{0, 0, 4, 4, std::vector<uint8_t>(16, 1)}});
  cut.resize(cut.size() - 8);
  EXPECT_EQ(kind_of(decode_image(cut, kLimits)), "Damaged");
}

TEST(DecodeImage, SixteenBitSamplesComeOutAsEightBit) {
  // Build a 16-bit RGBA PNG by hand: one row of two pixels, stored
  // uncompressed in a zlib stream.
  Bytes raw = {0,                                                 // filter: none
               0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00, 0xFF, 0xFF,   // (65535, 0, 32768, 65535)
               0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x00};  // (0, 65535, 0, 32768)
  // The zlib header, then one final stored block: its length 17 in little-endian order and the
  // complement of that length. The high bytes are fixed at 0 and 0xFF, so this only works while
  // the raw data stays under 256 bytes.
  Bytes z = {0x78, 0x01, 0x01, static_cast<uint8_t>(raw.size()), 0,
             static_cast<uint8_t>(~raw.size()), 0xFF};
  append(z, raw);
  // Adler-32 of the uncompressed bytes, which zlib checks at the end of the stream: a starts at 1,
  // b at 0, both modulo 65521.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // The shift binds tighter than the OR, so b fills the high half and a the low half, written
  // big-endian as zlib requires.
  testing::put_be32(z, b << 16 | a);
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  testing::put_be32(ihdr, 2);
  testing::put_be32(ihdr, 1);
  // Bit depth 16 and colour type 6 (RGBA), then the standard compression and filter methods and no
  // interlacing.
  ihdr.insert(ihdr.end(), {16, 6, 0, 0, 0});
  testing::png_chunk(png, "IHDR", ihdr);
  testing::png_chunk(png, "IDAT", z);
  testing::png_chunk(png, "IEND", {});
  auto d = decode_image(png, kLimits);
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  // The header keeps the stored sample size of 2 bytes although the pixels come out with one byte
  // per sample; 0x8000 becomes 128 and 0xFFFF becomes 255.
  EXPECT_EQ(d->header.bytes_per_sample, 2);
  ASSERT_EQ(d->image.channels, 4);
  const uint8_t* p = d->image.pixels.data();
  EXPECT_EQ((std::vector<uint8_t>(p, p + 8)), (std::vector<uint8_t>{255, 0, 128, 255, 0, 255, 0, 128}));
}

TEST(Orientation, EveryExifOrientationStandsUpright) {
  // The stored grid is 3 x 2:   a b c
  //                             d e f
  Image src = Image::make(3, 2, 1).value();
  // Six different letters on a grid that is not square give eight different results, so no
  // orientation can be mistaken for another and swapped width and height show up as well.
  const std::string stored = "abcdef";
  std::memcpy(src.pixels.data(), stored.data(), 6);
  struct Case {
    Orientation o;
    const char* upright;  // rows joined by '/'
  };
  // For kRotated90 the left column, read from the bottom up, becomes the top row "da": a quarter
  // turn clockwise. The last four cases swap the sides, giving three rows of two.
  const std::vector<Case> cases = {
      {Orientation::kUpright, "abc/def"},     {Orientation::kMirrored, "cba/fed"},
      {Orientation::kRotated180, "fed/cba"},  {Orientation::kFlipped, "def/abc"},
      {Orientation::kTransposed, "ad/be/cf"}, {Orientation::kRotated90, "da/eb/fc"},
      {Orientation::kTransversed, "fc/eb/da"}, {Orientation::kRotated270, "cf/be/ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.o));
    Image out = apply_orientation(src, c.o).value();
    std::string rows;
    for (uint32_t y = 0; y < out.height; ++y) {
      if (y) rows += '/';
      for (uint32_t x = 0; x < out.width; ++x) rows += static_cast<char>(*out.pixel(x, y));
    }
    EXPECT_EQ(rows, c.upright);
  }
}

TEST(Exif, OrientationReaders) {
  struct Case {
    const char* why;
    Orientation got;
    Orientation want;
  };
  Bytes jpeg = testing::jpeg_of(pattern(8, 8, 3));
  Bytes png = png_of(pattern(4, 4, 3));
  Bytes tiff6 = testing::tiff_with_orientation(6);
  Bytes truncated = tiff6;
  // Leaves the 8-byte TIFF header, the 2-byte entry count and the first 4 bytes of a 12-byte
  // entry, so the tag is present but its value is not.
  truncated.resize(14);
  Bytes two_entries = testing::tiff_with_orientation(8);
  // Byte 8 is the low byte of the little-endian entry count, right after the header. The reader
  // has to return the tag it has already found instead of giving up over the entry it cannot read.
  two_entries[8] = 2;  // claims a second entry that is not there, after the tag
  Bytes prefixed = {'E', 'x', 'i', 'f', 0, 0};
  append(prefixed, testing::tiff_with_orientation(3));
  // The readers run while this table is being built, so a crash in one of them happens before any
  // case name is traced. Unusable or absent data must yield kUpright, since these functions have
  // no way to report an error.
  const std::vector<Case> cases = {
      {"little-endian TIFF", tiff_orientation(tiff6), Orientation::kRotated90},
      {"big-endian TIFF", tiff_orientation(testing::tiff_with_orientation(8, false)),
       Orientation::kRotated270},
      {"value 0 is not an orientation", tiff_orientation(testing::tiff_with_orientation(0)),
       Orientation::kUpright},
      {"value 9 is not an orientation", tiff_orientation(testing::tiff_with_orientation(9)),
       Orientation::kUpright},
      {"directory cut short", tiff_orientation(truncated), Orientation::kUpright},
      {"tag found before the missing entry", tiff_orientation(two_entries),
       Orientation::kRotated270},
      {"JPEG APP1", jpeg_exif_orientation(testing::with_jpeg_exif(jpeg, tiff6)),
       Orientation::kRotated90},
      {"JPEG without EXIF", jpeg_exif_orientation(jpeg), Orientation::kUpright},
      {"PNG eXIf", png_exif_orientation(testing::with_png_exif(png, tiff6)),
       Orientation::kRotated90},
      {"PNG eXIf with the JPEG prefix", png_exif_orientation(testing::with_png_exif(png, prefixed)),
       Orientation::kRotated180},
      {"PNG without eXIf", png_exif_orientation(png), Orientation::kUpright},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(static_cast<int>(c.got), static_cast<int>(c.want));
  }
}

TEST(FitWithin, ScalesDownNeverUp) {
  struct Case {
    uint32_t w, h, side;
    Size want;
  };
  // The longer side becomes the limit and the other follows: 3,000 x 256 / 4,000 = 192. For 257 x
  // 256 the short side is 255.004 and gives 255. For 8,192 x 1 it is about 0.02, which must still
  // give 1, as a side of 0 would leave no picture.
  const std::vector<Case> cases = {
      {4000, 3000, 256, {256, 192}}, {3000, 4000, 256, {192, 256}}, {100, 40, 256, {100, 40}},
      {256, 256, 256, {256, 256}},   {257, 256, 256, {256, 255}},   {1000, 3, 256, {256, 1}},
      {3, 1000, 192, {1, 192}},      {8192, 1, 192, {192, 1}},      {256, 256, 192, {192, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " in " + std::to_string(c.side));
    EXPECT_EQ(fit_within(c.w, c.h, c.side), c.want);
  }
}

TEST(ResizeTriangle, AveragesWhenShrinking) {
  // Alternating black and white columns shrink to mid grey, not to one of
  // the two (which a filter without scaled support would give).
  Image stripes = Image::make(64, 8, 1).value();
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 64; ++x) *stripes.pixel(x, y) = x % 2 ? 255 : 0;
  }
  Image small = resize_triangle(stripes, 8, 1).value();
  // Eight columns, four black and four white, go into each output pixel's share, so the mean is
  // 127.5. The first and last pixels are left out because a filter reaching past the border has
  // fewer columns to average there.
  for (uint32_t x = 1; x < 7; ++x) EXPECT_NEAR(*small.pixel(x, 0), 128, 8) << x;
}

}  // namespace
}  // namespace orv::images
