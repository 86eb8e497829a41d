/*
 * Turns encoded pictures into 8-bit pixel grids and reshapes those grids. decode_image picks a
 * header reader by the leading bytes, holds the declared size against the limits and only then
 * runs a decoder, so a header's size, channels and working_bytes must agree with what its decoder
 * does. The remaining steps (orientation, scaling, widening, PNG encoding) work on a finished
 * Image and are called separately; new pictures made here get their memory through Image::make.
 * Orientation is reported in the header but not applied, so a caller who wants an upright picture
 * passes it to apply_orientation.
 */
#include "core/images/image.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/images/exif.h"
#include "core/images/internal/codecs.h"

namespace orv::images {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

// The length test runs before memcmp, so input that is too short gives false and is not read past
// its end.
bool has_prefix(ByteView b, const char* prefix, size_t n, size_t at = 0) {
  return b.size() >= at + n && std::memcmp(b.data() + at, prefix, n) == 0;
}

constexpr ImageError kDamaged = ImageError::of(ImageErrorKind::kDamaged);

// PNG: the signature, then chunks of length (u32 BE), type, data, CRC. IHDR
// must come first; a tRNS chunk before the image data adds an alpha channel
// to what the decoder delivers.
ImageResult<ImageHeader> png_header(ByteView b) {
  ImageHeader h;
  h.format = ImageFormat::kPng;
  // The 29 bytes are the signature (8), the length and type of IHDR (8) and its data (13), which
  // covers each ihdr index used below.
  if (b.size() < 8 + 8 + 13 || !has_prefix(b, "IHDR", 4, 12) || be32(b.data() + 8) != 13) {
    return Err(kDamaged);
  }
  const uint8_t* ihdr = b.data() + 16;
  h.width = be32(ihdr);
  h.height = be32(ihdr + 4);
  const uint8_t depth = ihdr[8];
  const uint8_t colour = ihdr[9];
  if (h.width == 0 || h.height == 0) return Err(kDamaged);
  uint8_t base;
  switch (colour) {
    case 0: base = 1; break;  // grey
    case 2: base = 3; break;  // RGB
    case 3: base = 3; break;  // palette, expanded to RGB
    case 4: base = 2; break;  // grey and alpha
    case 6: base = 4; break;  // RGBA
    default: return Err(kDamaged);
  }
  // Palette indices stop at 8 bits, and depths below 8 exist for grey and palette pictures only.
  bool depth_ok = depth == 8 || (depth == 16 && colour != 3) ||
                  ((depth == 1 || depth == 2 || depth == 4) && (colour == 0 || colour == 3));
  if (!depth_ok) return Err(kDamaged);
  // Samples of 1, 2 or 4 bits count as a whole byte, since decoded_bytes describes the expanded
  // picture.
  h.bytes_per_sample = depth == 16 ? 2 : 1;
  h.channels = base;
  // Position 33 is the first chunk after IHDR; the last 4 skip its CRC.
  size_t pos = 8 + 8 + 13 + 4;
  while (pos + 12 <= b.size()) {
    uint32_t len = be32(b.data() + pos);
    // A chunk that runs past the end stops the walk without an error, and the header gathered so
    // far is still returned.
    if (len > b.size() - pos - 12) break;
    if (has_prefix(b, "IDAT", 4, pos + 4) || has_prefix(b, "IEND", 4, pos + 4)) break;
    // Types 4 and 6 already have alpha, so tRNS adds nothing there. Counting from base rather than
    // from h.channels keeps a repeated tRNS from adding a second channel: grey goes from 1 to 2,
    // RGB from 3 to 4.
    if (has_prefix(b, "tRNS", 4, pos + 4) && (colour == 0 || colour == 2 || colour == 3)) {
      h.channels = static_cast<uint8_t>(base + 1);
    }
    if (has_prefix(b, "acTL", 4, pos + 4)) h.animated = true;
    pos += 12 + size_t{len};
  }
  h.orientation = png_exif_orientation(b);
  return h;
}

// GIF: the logical screen descriptor follows the six signature bytes; the
// decoder paints the first frame onto a screen of that size, always RGBA.
ImageResult<ImageHeader> gif_header(ByteView b) {
  ImageHeader h;
  h.format = ImageFormat::kGif;
  // Six signature bytes and the seven of the screen descriptor make 13.
  if (b.size() < 13) return Err(kDamaged);
  h.width = le16(b.data() + 6);
  h.height = le16(b.data() + 8);
  if (h.width == 0 || h.height == 0) return Err(kDamaged);
  h.channels = 4;
  return h;
}

ImageResult<ImageHeader> webp_header(ByteView b) {
  ImageHeader h;
  h.format = ImageFormat::kWebp;
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(b.data(), b.size(), &f) != VP8_STATUS_OK) return Err(kDamaged);
  // The library reports signed sizes, so they are checked to be positive before the casts to
  // unsigned.
  if (f.width <= 0 || f.height <= 0) return Err(kDamaged);
  h.width = static_cast<uint32_t>(f.width);
  h.height = static_cast<uint32_t>(f.height);
  h.channels = f.has_alpha ? 4 : 3;
  h.animated = f.has_animation != 0;
  // The WebP library allocates outside the budget, so its full-size buffers
  // are counted from the header: lossless pictures and alpha planes are
  // decoded into a whole-picture buffer of up to 4 bytes a pixel; an
  // animation keeps two RGBA canvases and decodes each frame into a third.
  const uint64_t pixels = uint64_t{h.width} * h.height;
  // Format 2 is the library's value for lossless. For 100 x 100 pixels an animation counts 120000
  // bytes and a lossless or alpha still 40000; a plain lossy still leaves working_bytes at 0.
  if (h.animated) {
    h.working_bytes = 3 * 4 * pixels;
  } else if (f.format == 2 || f.has_alpha) {
    h.working_bytes = 4 * pixels;
  }
  h.orientation = webp_exif_orientation(b);
  return h;
}

// As the deleter of a unique_ptr this releases the decoder on each of the early returns in
// decode_webp.
struct AnimDecoderFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

ImageResult<Image> decode_webp(ByteView b, const ImageHeader& h) {
  Image img = ORV_TRY(Image::make(h.width, h.height, h.channels));
  const int stride = static_cast<int>(img.row_bytes());
  if (!h.animated) {
    // The decoder writes straight into img, so the channel count chosen in webp_header decides
    // both the buffer size and which call is right. The result is null when decoding fails.
    uint8_t* out = h.channels == 4
                       ? WebPDecodeRGBAInto(b.data(), b.size(), img.pixels.data(),
                                            img.pixels.size(), stride)
                       : WebPDecodeRGBInto(b.data(), b.size(), img.pixels.data(),
                                           img.pixels.size(), stride);
    if (out == nullptr) return Err(kDamaged);
    return img;
  }
  WebPAnimDecoderOptions opts;
  if (!WebPAnimDecoderOptionsInit(&opts)) return Err(ImageError::of(ImageErrorKind::kInternal));
  opts.color_mode = MODE_RGBA;
  opts.use_threads = 0;
  // WebPData only points at the input, so the bytes behind b must stay alive and unchanged as long
  // as dec does.
  WebPData data{b.data(), b.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderFree> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return Err(kDamaged);
  WebPAnimInfo info;
  // The copies below read h.width x h.height pixels from the canvas, so a canvas of another size
  // has to be refused here.
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != h.width ||
      info.canvas_height != h.height) {
    return Err(kDamaged);
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  // One call yields the first frame, already composed on the full canvas. The canvas belongs to
  // the decoder and goes away with it, hence the copy into img.
  if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || canvas == nullptr) {
    return Err(kDamaged);
  }
  const size_t pixels = size_t{h.width} * h.height;
  if (h.channels == 4) {
    std::memcpy(img.pixels.data(), canvas, pixels * 4);
  } else {
    uint8_t* out = img.pixels.data();
    // Takes the first three of each four canvas bytes and so drops the alpha that the header said
    // is not there.
    for (size_t i = 0; i < pixels; ++i) std::memcpy(out + 3 * i, canvas + 4 * i, 3);
  }
  return img;
}

void free_block(void* p) { std::free(p); }

// The resampler's loops take no decision about the input that could steer a
// fuzzer, while their comparisons, each a call into the coverage runtime,
// would make an instrumented build spend seconds on one large picture.
#if defined(__clang__)
#define ORV_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define ORV_NO_COVERAGE
#endif

// Taps are the weights of one axis of the resampler: output position i
// takes weight[offset[i] + k] of source position first[i] + k for k below
// count[i]. Source positions beyond the edges are clamped onto the edge
// pixels, whose weights are merged, so each output reads one run of
// consecutive sources.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<uint32_t> count;
  std::vector<uint32_t> offset;
  std::vector<float> weight;
};

// triangle_taps places pixel centres at i + 0.5 on both axes. The triangle
// has a radius of one source pixel when enlarging and of one output pixel
// (1 / scale source pixels) when shrinking, so that every source pixel is
// weighed in and a shrunk picture averages rather than samples.
Taps triangle_taps(uint32_t in, uint32_t out) {
  // Example for in 4, out 2: scale is 0.5, radius 2 and the first centre 1. Sources -1 to 2 weigh
  // 0.25, 0.75, 0.75 and 0.25; -1 is clamped onto 0, which leaves 1.0, 0.75, 0.25 with sum 2,
  // stored as 0.5, 0.375, 0.125 with first 0 and count 3.
  Taps t;
  const double scale = static_cast<double>(out) / in;
  const double radius = scale < 1.0 ? 1.0 / scale : 1.0;
  const double squeeze = scale < 1.0 ? scale : 1.0;
  for (uint32_t i = 0; i < out; ++i) {
    const double centre = (i + 0.5) / scale;
    const auto lo = static_cast<int64_t>(std::floor(centre - radius));
    const auto hi = static_cast<int64_t>(std::ceil(centre + radius));
    const size_t base = t.weight.size();
    // Clamped positions are not negative, so -1 can mean that nothing has been stored for this
    // output yet. Resetting last also keeps a weight from being merged into the previous output's
    // run.
    int64_t first = -1;
    int64_t last = -1;
    double sum = 0;
    for (int64_t j = lo; j <= hi; ++j) {
      const double w = 1.0 - std::fabs((static_cast<double>(j) + 0.5 - centre) * squeeze);
      // Weights fall off on both sides of the centre, so skipping those at or below zero trims the
      // ends and leaves no gap in the run.
      if (w <= 0) continue;
      const int64_t at = std::clamp<int64_t>(j, 0, int64_t{in} - 1);
      if (first < 0) first = at;
      // As j rises, the clamped position stays or grows by one, so equal positions are neighbours
      // and comparing with the last one is enough.
      if (at == last) {
        t.weight.back() += static_cast<float>(w);
      } else {
        t.weight.push_back(static_cast<float>(w));
        last = at;
      }
      sum += w;
    }
    // Dividing by the sum makes the weights of each output add up to 1, so an area of one flat
    // value keeps that value.
    for (size_t k = base; k < t.weight.size(); ++k) {
      t.weight[k] = static_cast<float>(t.weight[k] / sum);
    }
    t.first.push_back(static_cast<uint32_t>(first));
    t.count.push_back(static_cast<uint32_t>(t.weight.size() - base));
    t.offset.push_back(static_cast<uint32_t>(base));
  }
  return t;
}

// resample filters rows first, then columns, in float. With alpha (the last
// of 2 or 4 channels) colour is weighted by it: premultiplied before the
// filter and divided out after, so a transparent pixel's colour does not
// bleed into its neighbours.
template <int C>
ORV_NO_COVERAGE void resample(const Image& in, Image& out) {
  // C is a compile-time constant, which gives the inner channel loops a fixed length and lets the
  // alpha branches drop out for 1 and 3 channels.
  constexpr bool kAlpha = C == 2 || C == 4;
  const Taps tx = triangle_taps(in.width, out.width);
  const Taps ty = triangle_taps(in.height, out.height);
  const size_t ow = out.width;
  std::vector<float> row(size_t{in.width} * C);
  // The picture between the two passes has the output's width but still the source's height, one
  // float per sample.
  std::vector<float> across(size_t{in.height} * ow * C);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* src = in.pixels.data() + size_t{y} * in.width * C;
    float* f = row.data();
    for (size_t x = 0; x < in.width; ++x, src += C, f += C) {
      // Only the factor a is scaled to 0 to 1; the alpha channel itself is filtered as 0 to 255. A
      // colour of 200 with alpha 51 goes in as 40, and dividing by 0.2 at the end brings back 200.
      const float a = kAlpha ? src[C - 1] * (1.0f / 255.0f) : 1.0f;
      for (int c = 0; c < C; ++c) {
        f[c] = (kAlpha && c != C - 1) ? src[c] * a : static_cast<float>(src[c]);
      }
    }
    float* dst = across.data() + size_t{y} * ow * C;
    for (size_t x = 0; x < ow; ++x, dst += C) {
      float acc[C] = {};
      const float* w = tx.weight.data() + tx.offset[x];
      const float* p = row.data() + size_t{tx.first[x]} * C;
      for (uint32_t k = 0, n = tx.count[x]; k < n; ++k, p += C) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < C; ++c) dst[c] = acc[c];
    }
  }
  const size_t span = ow * C;
  std::vector<float> acc(span);
  // Adding 0.5 before the truncating cast rounds to nearest, so 99.6 becomes 100. The clamp must
  // come first, since casting a float outside the target's range is undefined.
  auto to_byte = [](float v) { return static_cast<uint8_t>(std::clamp(v + 0.5f, 0.0f, 255.0f)); };
  for (uint32_t y = 0; y < out.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* w = ty.weight.data() + ty.offset[y];
    const float* p = across.data() + size_t{ty.first[y]} * span;
    // Whole rows are added up at a time, which reads across in memory order instead of jumping
    // from row to row for each column.
    for (uint32_t k = 0, n = ty.count[y]; k < n; ++k, p += span) {
      for (size_t i = 0; i < span; ++i) acc[i] += w[k] * p[i];
    }
    uint8_t* dst = out.pixels.data() + size_t{y} * span;
    for (size_t x = 0; x < ow; ++x) {
      const float* q = acc.data() + x * C;
      if (kAlpha) {
        const float a = q[C - 1] * (1.0f / 255.0f);
        // Where alpha is practically zero there is no colour to recover, and the test avoids
        // dividing by zero; such pixels get colour 0.
        for (int c = 0; c < C - 1; ++c) dst[x * C + c] = a > 1e-6f ? to_byte(q[c] / a) : 0;
        dst[x * C + C - 1] = to_byte(q[C - 1]);
      } else {
        for (int c = 0; c < C; ++c) dst[x * C + c] = to_byte(q[c]);
      }
    }
  }
}

}  // namespace

const char* image_error_kind_name(ImageErrorKind kind) {
  // Without a default case the compiler can warn when a new kind has no name here; the return
  // after the switch serves values outside the enum.
  switch (kind) {
    case ImageErrorKind::kIo: return "Io";
    case ImageErrorKind::kNotRegularFile: return "NotRegularFile";
    case ImageErrorKind::kFileTooLarge: return "FileTooLarge";
    case ImageErrorKind::kUnsupportedFormat: return "UnsupportedFormat";
    case ImageErrorKind::kDimensionsTooLarge: return "DimensionsTooLarge";
    case ImageErrorKind::kDecodedTooLarge: return "DecodedTooLarge";
    case ImageErrorKind::kDamaged: return "Damaged";
    case ImageErrorKind::kEncodedTooLarge: return "EncodedTooLarge";
    case ImageErrorKind::kInternal: return "Internal";
  }
  return "Unknown";
}

std::string ImageError::to_string() const {
  std::string out = image_error_kind_name(kind);
  if (kind == ImageErrorKind::kIo) {
    out += "(";
    out += std::strerror(sys_errno);
    out += ")";
  }
  return out;
}

const char* image_format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::kUnknown: return "unknown";
    case ImageFormat::kPng: return "PNG";
    case ImageFormat::kJpeg: return "JPEG";
    case ImageFormat::kGif: return "GIF";
    case ImageFormat::kWebp: return "WebP";
  }
  return "unknown";
}

ImageFormat sniff_format(ByteView b) {
  if (has_prefix(b, "\x89PNG\r\n\x1a\n", 8)) return ImageFormat::kPng;
  if (has_prefix(b, "\xFF\xD8\xFF", 3)) return ImageFormat::kJpeg;
  if (has_prefix(b, "GIF87a", 6) || has_prefix(b, "GIF89a", 6)) return ImageFormat::kGif;
  if (has_prefix(b, "RIFF", 4) && has_prefix(b, "WEBP", 4, 8)) return ImageFormat::kWebp;
  return ImageFormat::kUnknown;
}

ImageResult<ImageHeader> read_image_header(ByteView bytes) {
  // The signature is tested here and not again in png_header or gif_header, so those two rely on
  // being called for bytes that sniff_format has matched.
  switch (sniff_format(bytes)) {
    case ImageFormat::kPng: return png_header(bytes);
    case ImageFormat::kJpeg: return internal::jpeg_header(bytes);
    case ImageFormat::kGif: return gif_header(bytes);
    case ImageFormat::kWebp: return webp_header(bytes);
    case ImageFormat::kUnknown: break;
  }
  return Err(ImageError::of(ImageErrorKind::kUnsupportedFormat));
}

PixelBuffer PixelBuffer::allocate(size_t size) {
  PixelBuffer b;
  // A size of zero and a failed calloc give the same empty buffer, so empty() is the one test a
  // caller needs.
  if (size == 0) return b;
  auto* p = static_cast<uint8_t*>(std::calloc(size, 1));
  if (p == nullptr) return b;
  return adopt(p, size, free_block);
}

PixelBuffer PixelBuffer::adopt(uint8_t* data, size_t size, void (*free_fn)(void*)) {
  PixelBuffer b;
  // The release function travels with the pointer, so blocks from different allocators can share
  // this type; free_fn must match the way data was allocated.
  b.data_ = std::unique_ptr<uint8_t, internal::PixelFree>(data, internal::PixelFree{free_fn});
  // A null block is given size 0 whatever the caller passed, so that empty() holds for it.
  b.size_ = data == nullptr ? 0 : size;
  return b;
}

ImageResult<Image> Image::make(uint32_t width, uint32_t height, uint8_t channels) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  const uint64_t size = uint64_t{width} * height * channels;
  // A zero side or channel count makes the product 0 and is refused with the same error as a size
  // that is too large.
  if (size == 0 || size > SIZE_MAX / 2) return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  img.pixels = PixelBuffer::allocate(static_cast<size_t>(size));
  if (img.pixels.empty()) return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  return img;
}

ImageResult<DecodedImage> decode_image(ByteView bytes, const DecodeLimits& limits) {
  ImageHeader h = ORV_TRY(read_image_header(bytes));
  if (h.width > limits.max_width || h.height > limits.max_height) {
    return Err(ImageError::of(ImageErrorKind::kDimensionsTooLarge));
  }
  // The second test may subtract because the first has shown that the decoded size fits. With
  // max_bytes 1000 and 600 decoded bytes, 500 working bytes exceed the 400 left and the picture is
  // refused.
  if (h.decoded_bytes() > limits.max_bytes ||
      h.working_bytes > limits.max_bytes - h.decoded_bytes()) {
    return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  }
  DecodedImage out;
  switch (h.format) {
    case ImageFormat::kPng: out.image = ORV_TRY(internal::decode_png(bytes, h, limits.max_bytes)); break;
    case ImageFormat::kJpeg: out.image = ORV_TRY(internal::decode_jpeg(bytes, h, limits.max_bytes)); break;
    case ImageFormat::kGif: out.image = ORV_TRY(internal::decode_gif(bytes, h)); break;
    case ImageFormat::kWebp: out.image = ORV_TRY(decode_webp(bytes, h)); break;
    case ImageFormat::kUnknown: return Err(ImageError::of(ImageErrorKind::kUnsupportedFormat));
  }
  // The header goes on describing the file: bytes_per_sample may be 2 although the image holds
  // 8-bit samples.
  out.header = h;
  return out;
}

Size fit_within(uint32_t width, uint32_t height, uint32_t side) {
  if (width <= side && height <= side) return {width, height};
  // The smaller factor wins, so both sides fit: 4000 x 3000 with side 1000 gives f = 0.25 and 1000
  // x 750.
  const double f = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
  auto scaled = [f](uint32_t v) {
    double r = std::round(v * f);
    // A very thin picture would otherwise lose a side: 5000 x 2 with side 100 gives f = 0.02, and
    // 0.04 rounds to 0, which is raised to 1.
    return r < 1.0 ? 1u : static_cast<uint32_t>(r);
  };
  return {scaled(width), scaled(height)};
}

ImageResult<Image> resize_triangle(const Image& image, uint32_t width, uint32_t height) {
  // resample walks raw pointers without bounds checks, so the buffer must have exactly the size
  // its fields claim. The channel range checked here also makes 4 the one value left for the
  // default case below.
  if (width == 0 || height == 0 || image.width == 0 || image.height == 0 || image.channels == 0 ||
      image.channels > 4 ||
      image.pixels.size() != size_t{image.width} * image.height * image.channels) {
    return Err(ImageError::of(ImageErrorKind::kInternal));
  }
  Image out = ORV_TRY(Image::make(width, height, image.channels));
  switch (image.channels) {
    case 1: resample<1>(image, out); break;
    case 2: resample<2>(image, out); break;
    case 3: resample<3>(image, out); break;
    default: resample<4>(image, out); break;
  }
  return out;
}

ImageResult<Image> apply_orientation(const Image& in, Orientation o) {
  const uint32_t w = in.width;
  const uint32_t h = in.height;
  const bool swap = swaps_sides(o);
  // With swapped sides x stays below h and y below w, which keeps h - 1 - x and w - 1 - y from
  // wrapping below zero.
  Image out = ORV_TRY(Image::make(swap ? h : w, swap ? w : h, in.channels));
  const size_t c = in.channels;
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // (sx, sy) is the stored pixel that lands at (x, y) once upright.
      uint32_t sx = x, sy = y;
      // Example for kRotated90 with a stored grid 3 wide and 2 high: the output is 2 wide and 3
      // high, its pixel (0, 0) comes from the stored (0, 1), bottom left, and (1, 0) from the
      // stored (0, 0).
      switch (o) {
        case Orientation::kUpright: break;
        case Orientation::kMirrored: sx = w - 1 - x; break;
        case Orientation::kRotated180: sx = w - 1 - x; sy = h - 1 - y; break;
        case Orientation::kFlipped: sy = h - 1 - y; break;
        case Orientation::kTransposed: sx = y; sy = x; break;
        case Orientation::kRotated90: sx = y; sy = h - 1 - x; break;
        case Orientation::kTransversed: sx = w - 1 - y; sy = h - 1 - x; break;
        case Orientation::kRotated270: sx = w - 1 - y; sy = x; break;
      }
      std::memcpy(out.pixel(x, y), in.pixel(sx, sy), c);
    }
  }
  return out;
}

ImageResult<Image> to_rgb_or_rgba(Image image) {
  // The by-value parameter is moved out on return, so a picture that is already RGB or RGBA costs
  // no pixel copy.
  if (image.channels >= 3) return image;
  const bool alpha = image.channels == 2;
  Image out = ORV_TRY(Image::make(image.width, image.height, alpha ? 4 : 3));
  const size_t pixels = size_t{image.width} * image.height;
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t g = src[i * image.channels];
    dst[0] = dst[1] = dst[2] = g;
    // A grey and alpha pair 90, 128 becomes 90, 90, 90, 128; without alpha dst advances by three.
    if (alpha) dst[3] = src[i * 2 + 1];
    dst += out.channels;
  }
  return out;
}

ImageResult<Bytes> encode_png(const Image& image) {
  // Limiting the width to INT_MAX / 4 keeps the byte count of a row of up to four channels within
  // an int. The size test makes sure the buffer holds all the rows that the fields promise.
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX || image.pixels.size() != size_t{image.width} * image.height * image.channels) {
    return Err(ImageError::of(ImageErrorKind::kInternal));
  }
  return internal::write_png(image);
}

}  // namespace orv::images
