#include "core/images/image.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "core/images/exif.h"
#include "core/images/internal/decode_budget.h"

namespace orv::images {
namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }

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
  bool depth_ok = depth == 8 || (depth == 16 && colour != 3) ||
                  ((depth == 1 || depth == 2 || depth == 4) && (colour == 0 || colour == 3));
  if (!depth_ok) return Err(kDamaged);
  h.bytes_per_sample = depth == 16 ? 2 : 1;
  h.channels = base;
  size_t pos = 8 + 8 + 13 + 4;
  while (pos + 12 <= b.size()) {
    uint32_t len = be32(b.data() + pos);
    if (len > b.size() - pos - 12) break;
    if (has_prefix(b, "IDAT", 4, pos + 4) || has_prefix(b, "IEND", 4, pos + 4)) break;
    if (has_prefix(b, "tRNS", 4, pos + 4) && (colour == 0 || colour == 2 || colour == 3)) {
      h.channels = static_cast<uint8_t>(base + 1);
    }
    if (has_prefix(b, "acTL", 4, pos + 4)) h.animated = true;
    pos += 12 + size_t{len};
  }
  h.orientation = png_exif_orientation(b);
  return h;
}

// jpeg_tables_sound walks every marker segment of a JPEG, skipping the
// entropy-coded data after each start of scan, and checks each Huffman table
// definition: at most 256 codes, all inside the segment. The stb_image
// version this links writes a table's code sizes and values into fixed
// arrays of 257 and 256 entries without checking the sum of the 16 counts
// (up to 4,080), so an unchecked table overruns the decoder's memory.
bool jpeg_tables_sound(ByteView b) {
  size_t pos = 2;
  while (pos + 2 <= b.size()) {
    if (b[pos] != 0xFF) return true;  // the decoder stops here too ("expected marker")
    const uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xD9) return true;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (pos + 4 > b.size()) return false;
    const size_t len = be16(b.data() + pos + 2);
    // A segment cut off by the end of the file is refused: the decoder would
    // read on past the end (as zeros) and use what it made of it.
    if (len < 2 || len > b.size() - pos - 2) return false;
    if (marker == 0xC4) {
      size_t at = pos + 4;
      const size_t end = pos + 2 + len;
      while (at < end) {
        if (end - at < 17) return false;
        size_t n = 0;
        for (size_t i = 1; i <= 16; ++i) n += b[at + i];
        if (n > 256 || n > end - at - 17) return false;
        at += 17 + n;
      }
    }
    pos += 2 + len;
    if (marker == 0xDA) {
      // Entropy-coded data runs to the next 0xFF that is neither a stuffed
      // zero nor a restart marker.
      while (pos + 1 < b.size() &&
             !(b[pos] == 0xFF && b[pos + 1] != 0x00 && (b[pos + 1] < 0xD0 || b[pos + 1] > 0xD7))) {
        ++pos;
      }
      if (pos + 1 >= b.size()) return true;
    }
  }
  return true;
}

// JPEG: markers up to the first start-of-frame, which holds the precision,
// height, width and component count.
ImageResult<ImageHeader> jpeg_header(ByteView b) {
  if (!jpeg_tables_sound(b)) return Err(kDamaged);
  ImageHeader h;
  h.format = ImageFormat::kJpeg;
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (b[pos] != 0xFF) return Err(kDamaged);
    uint8_t marker = b[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return Err(kDamaged);  // no frame before the scan
    size_t len = be16(b.data() + pos + 2);
    if (len < 2 || len > b.size() - pos - 2) return Err(kDamaged);
    bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
               marker != 0xCC;
    if (sof) {
      if (len < 8) return Err(kDamaged);
      const uint8_t* f = b.data() + pos + 4;
      h.height = be16(f + 1);
      h.width = be16(f + 3);
      uint8_t components = f[5];
      if (h.width == 0 || h.height == 0 || components == 0) return Err(kDamaged);
      h.channels = components >= 3 ? 3 : 1;
      h.orientation = jpeg_exif_orientation(b);
      return h;
    }
    pos += 2 + len;
  }
  return Err(kDamaged);
}

// GIF: the logical screen descriptor follows the six signature bytes; the
// decoder paints the first frame onto a screen of that size, always RGBA.
ImageResult<ImageHeader> gif_header(ByteView b) {
  ImageHeader h;
  h.format = ImageFormat::kGif;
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
  if (h.animated) {
    h.working_bytes = 3 * 4 * pixels;
  } else if (f.format == 2 || f.has_alpha) {
    h.working_bytes = 4 * pixels;
  }
  h.orientation = webp_exif_orientation(b);
  return h;
}

struct AnimDecoderFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

ImageResult<Image> decode_webp(ByteView b, const ImageHeader& h) {
  Image img = ORV_TRY(Image::make(h.width, h.height, h.channels));
  const int stride = static_cast<int>(img.row_bytes());
  if (!h.animated) {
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
  WebPData data{b.data(), b.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderFree> dec(WebPAnimDecoderNew(&data, &opts));
  if (!dec) return Err(kDamaged);
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(dec.get(), &info) || info.canvas_width != h.width ||
      info.canvas_height != h.height) {
    return Err(kDamaged);
  }
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(dec.get(), &canvas, &timestamp) || canvas == nullptr) {
    return Err(kDamaged);
  }
  const size_t pixels = size_t{h.width} * h.height;
  if (h.channels == 4) {
    std::memcpy(img.pixels.data(), canvas, pixels * 4);
  } else {
    uint8_t* out = img.pixels.data();
    for (size_t i = 0; i < pixels; ++i) std::memcpy(out + 3 * i, canvas + 4 * i, 3);
  }
  return img;
}

ImageResult<Image> decode_with_stb(ByteView b, const ImageHeader& h, uint64_t max_bytes) {
  if (b.size() > static_cast<size_t>(INT_MAX)) return Err(ImageError::of(ImageErrorKind::kFileTooLarge));
  internal::DecodeBudget budget(static_cast<size_t>(std::min<uint64_t>(max_bytes, SIZE_MAX)));
  int w = 0, hgt = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(b.data(), static_cast<int>(b.size()), &w, &hgt, &n,
                                      h.channels);
  if (px == nullptr) {
    return Err(ImageError::of(budget.exhausted() ? ImageErrorKind::kDecodedTooLarge
                                                 : ImageErrorKind::kDamaged));
  }
  Image img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(hgt);
  img.channels = h.channels;
  img.pixels = PixelBuffer::adopt(px, size_t{img.width} * img.height * img.channels, stbi_image_free);
  // The decoder reads the size again from the stream; a disagreement with
  // the header that the limits were checked against is a damaged picture.
  if (img.width != h.width || img.height != h.height) return Err(kDamaged);
  return img;
}

void free_block(void* p) { std::free(p); }

void append_to_bytes(void* context, void* data, int size) {
  auto* out = static_cast<Bytes*>(context);
  const auto* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + size);
}

}  // namespace

const char* image_error_kind_name(ImageErrorKind kind) {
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
  switch (sniff_format(bytes)) {
    case ImageFormat::kPng: return png_header(bytes);
    case ImageFormat::kJpeg: return jpeg_header(bytes);
    case ImageFormat::kGif: return gif_header(bytes);
    case ImageFormat::kWebp: return webp_header(bytes);
    case ImageFormat::kUnknown: break;
  }
  return Err(ImageError::of(ImageErrorKind::kUnsupportedFormat));
}

PixelBuffer PixelBuffer::allocate(size_t size) {
  PixelBuffer b;
  if (size == 0) return b;
  auto* p = static_cast<uint8_t*>(std::calloc(size, 1));
  if (p == nullptr) return b;
  return adopt(p, size, free_block);
}

PixelBuffer PixelBuffer::adopt(uint8_t* data, size_t size, void (*free_fn)(void*)) {
  PixelBuffer b;
  b.data_ = std::unique_ptr<uint8_t, internal::PixelFree>(data, internal::PixelFree{free_fn});
  b.size_ = data == nullptr ? 0 : size;
  return b;
}

ImageResult<Image> Image::make(uint32_t width, uint32_t height, uint8_t channels) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  const uint64_t size = uint64_t{width} * height * channels;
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
  if (h.decoded_bytes() > limits.max_bytes ||
      h.working_bytes > limits.max_bytes - h.decoded_bytes()) {
    return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  }
  DecodedImage out;
  if (h.format == ImageFormat::kWebp) {
    out.image = ORV_TRY(decode_webp(bytes, h));
  } else {
    out.image = ORV_TRY(decode_with_stb(bytes, h, limits.max_bytes));
  }
  out.header = h;
  return out;
}

Size fit_within(uint32_t width, uint32_t height, uint32_t side) {
  if (width <= side && height <= side) return {width, height};
  const double f = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
  auto scaled = [f](uint32_t v) {
    double r = std::round(v * f);
    return r < 1.0 ? 1u : static_cast<uint32_t>(r);
  };
  return {scaled(width), scaled(height)};
}

ImageResult<Image> resize_triangle(const Image& image, uint32_t width, uint32_t height) {
  if (image.width > INT_MAX / 4 || image.height > INT_MAX || width > INT_MAX / 4 ||
      height > INT_MAX) {
    return Err(ImageError::of(ImageErrorKind::kInternal));
  }
  Image out = ORV_TRY(Image::make(width, height, image.channels));
  int alpha = STBIR_ALPHA_CHANNEL_NONE;
  if (image.channels == 2) alpha = 1;
  if (image.channels == 4) alpha = 3;
  int ok = stbir_resize_uint8_generic(
      image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0,
      out.pixels.data(), static_cast<int>(width), static_cast<int>(height), 0, image.channels,
      alpha, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return Err(ImageError::of(ImageErrorKind::kInternal));
  return out;
}

ImageResult<Image> apply_orientation(const Image& in, Orientation o) {
  const uint32_t w = in.width;
  const uint32_t h = in.height;
  const bool swap = swaps_sides(o);
  Image out = ORV_TRY(Image::make(swap ? h : w, swap ? w : h, in.channels));
  const size_t c = in.channels;
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // (sx, sy) is the stored pixel that lands at (x, y) once upright.
      uint32_t sx = x, sy = y;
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
  if (image.channels >= 3) return image;
  const bool alpha = image.channels == 2;
  Image out = ORV_TRY(Image::make(image.width, image.height, alpha ? 4 : 3));
  const size_t pixels = size_t{image.width} * image.height;
  const uint8_t* src = image.pixels.data();
  uint8_t* dst = out.pixels.data();
  for (size_t i = 0; i < pixels; ++i) {
    uint8_t g = src[i * image.channels];
    dst[0] = dst[1] = dst[2] = g;
    if (alpha) dst[3] = src[i * 2 + 1];
    dst += out.channels;
  }
  return out;
}

ImageResult<Bytes> encode_png(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > INT_MAX / 4 ||
      image.height > INT_MAX || image.pixels.size() != size_t{image.width} * image.height * image.channels) {
    return Err(ImageError::of(ImageErrorKind::kInternal));
  }
  Bytes out;
  int ok = stbi_write_png_to_func(append_to_bytes, &out, static_cast<int>(image.width),
                                  static_cast<int>(image.height), image.channels,
                                  image.pixels.data(), static_cast<int>(image.row_bytes()));
  if (!ok) return Err(ImageError::of(ImageErrorKind::kInternal));
  return out;
}

}  // namespace orv::images
