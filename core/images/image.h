// Still pictures: format recognition by content, header probing, decoding
// under limits, orientation, triangle-filter scaling and PNG encoding.
//
// This library knows pictures, not who shows them: the avatar rules built on
// it live in avatar.h. Every function here is pure (no shared state) and may
// run on any thread; decoding and scaling take a noticeable time and belong on
// blocking worker threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::images {

// ImageErrorKind says why a picture or a picture file was refused.
enum class ImageErrorKind : uint8_t {
  kIo,                  // the file could not be opened, inspected or read; sys_errno says why
  kNotRegularFile,      // the path names a pipe, device or socket, never read
  kFileTooLarge,        // the file or the bytes exceed the byte limit
  kUnsupportedFormat,   // the content is not PNG, JPEG, GIF or WebP
  kDimensionsTooLarge,  // width or height beyond the limit (from the header)
  kDecodedTooLarge,     // the decoded picture, or the decoder's memory, beyond the limit
  kDamaged,             // the decoder could not read the picture
  kEncodedTooLarge,     // the encoded result stays over its byte limit
  kInternal,            // scaling or the PNG encoder failed
};

// image_error_kind_name is the kind's name ("DecodedTooLarge"), for tests and logs.
const char* image_error_kind_name(ImageErrorKind kind);

struct ImageError {
  ImageErrorKind kind = ImageErrorKind::kDamaged;
  int sys_errno = 0;  // set for kIo only

  static ImageError io(int err) { return {ImageErrorKind::kIo, err}; }
  static constexpr ImageError of(ImageErrorKind k) { return {k, 0}; }
  // to_string renders "DecodedTooLarge" or "Io(No such file or directory)".
  std::string to_string() const;
  bool operator==(const ImageError&) const = default;
};

template <typename T>
using ImageResult = Result<T, ImageError>;

enum class ImageFormat : uint8_t { kUnknown, kPng, kJpeg, kGif, kWebp };

const char* image_format_name(ImageFormat format);

// sniff_format recognises a picture from its leading bytes alone:
//   PNG  89 50 4E 47 0D 0A 1A 0A
//   JPEG FF D8 FF
//   GIF  "GIF87a" or "GIF89a"
//   WebP "RIFF", 4 size bytes, "WEBP"
// Anything else, other picture formats included, is kUnknown.
ImageFormat sniff_format(ByteView bytes);

// Orientation is the EXIF orientation value, 1 to 8: how the stored pixel
// grid must be turned to stand upright.
enum class Orientation : uint8_t {
  kUpright = 1,          // as stored
  kMirrored = 2,         // mirrored horizontally
  kRotated180 = 3,       // rotated by 180 degrees
  kFlipped = 4,          // mirrored vertically
  kTransposed = 5,       // mirrored horizontally, then rotated 90 degrees counter-clockwise
  kRotated90 = 6,        // rotated 90 degrees clockwise
  kTransversed = 7,      // mirrored horizontally, then rotated 90 degrees clockwise
  kRotated270 = 8,       // rotated 90 degrees counter-clockwise
};

// swaps_sides reports whether the orientation exchanges width and height.
constexpr bool swaps_sides(Orientation o) { return static_cast<uint8_t>(o) >= 5; }

// ImageHeader is what a picture declares before any pixel is decoded.
struct ImageHeader {
  ImageFormat format = ImageFormat::kUnknown;
  uint32_t width = 0;
  uint32_t height = 0;
  // channels the decoder will deliver: 1 grey, 2 grey and alpha, 3 RGB,
  // 4 RGBA. A palette or a transparency chunk counts as what it expands to.
  uint8_t channels = 0;
  // bytes_per_sample is 2 for 16-bit PNG, else 1.
  uint8_t bytes_per_sample = 1;
  bool animated = false;
  // working_bytes is the decoder's own working memory beyond the decoded
  // picture, where it can be told from the header (the WebP library's
  // full-size buffers, the coefficient buffer of a progressive or otherwise
  // multi-scan JPEG); 0 where the decoder needs no buffer of the picture's
  // size.
  uint64_t working_bytes = 0;
  Orientation orientation = Orientation::kUpright;

  bool has_alpha() const { return channels == 2 || channels == 4; }
  // decoded_bytes is width x height x channels x bytes_per_sample.
  uint64_t decoded_bytes() const {
    return uint64_t{width} * height * channels * bytes_per_sample;
  }
  bool operator==(const ImageHeader&) const = default;
};

// read_image_header recognises the format and reads the declared size,
// channels and orientation without decoding pixels and without allocating in
// proportion to the declared size. kUnsupportedFormat for content of another
// kind, kDamaged for a header that does not parse.
ImageResult<ImageHeader> read_image_header(ByteView bytes);

namespace internal {
struct PixelFree {
  void (*fn)(void*) = nullptr;
  void operator()(uint8_t* p) const {
    if (p != nullptr && fn != nullptr) fn(p);
  }
};
}  // namespace internal

// PixelBuffer owns the pixel bytes of one picture, rows top to bottom, no
// padding. Move-only; its size never changes.
class PixelBuffer {
 public:
  PixelBuffer() = default;
  // allocate returns size zeroed bytes, or an empty buffer when memory is
  // short (callers check size()).
  static PixelBuffer allocate(size_t size);
  // adopt takes ownership of a block that free_fn releases.
  static PixelBuffer adopt(uint8_t* data, size_t size, void (*free_fn)(void*));

  uint8_t* data() { return data_.get(); }
  const uint8_t* data() const { return data_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<uint8_t, internal::PixelFree> data_;
  size_t size_ = 0;
};

// Image is a decoded picture with 8 bits per sample.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;  // 1 to 4, as in ImageHeader
  PixelBuffer pixels;    // width x height x channels bytes

  // make allocates a zeroed picture; kDecodedTooLarge when memory is short.
  static ImageResult<Image> make(uint32_t width, uint32_t height, uint8_t channels);
  size_t row_bytes() const { return size_t{width} * channels; }
  const uint8_t* pixel(uint32_t x, uint32_t y) const {
    return pixels.data() + (size_t{y} * width + x) * channels;
  }
  uint8_t* pixel(uint32_t x, uint32_t y) {
    return pixels.data() + (size_t{y} * width + x) * channels;
  }
};

// DecodeLimits bound a decode; all inclusive.
struct DecodeLimits {
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  // max_bytes caps the decoded picture (ImageHeader::decoded_bytes plus
  // working_bytes) from the header and, while decoding, the picture together
  // with what the decoder allocates (every allocation for PNG, the large
  // buffers for JPEG).
  uint64_t max_bytes = 0;
};

struct DecodedImage {
  Image image;  // the stored pixel grid (orientation not applied)
  ImageHeader header;
};

// decode_image decodes the whole picture into one still image; an animated
// GIF or WebP gives its first frame. In order: the header (kUnsupportedFormat,
// kDamaged); a side beyond the limits (kDimensionsTooLarge); a decoded size
// beyond max_bytes (kDecodedTooLarge), all before any pixel work; then the
// decode, whose allocations are capped at max_bytes (kDecodedTooLarge when
// the cap is hit, kDamaged for any other failure). 16-bit samples come out
// as 8-bit.
ImageResult<DecodedImage> decode_image(ByteView bytes, const DecodeLimits& limits);

// fit_within is the size of a picture scaled down to fit a square of side:
// unchanged when neither side exceeds it; otherwise f = min(side / width,
// side / height) and each side x f rounded to nearest, at least 1.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Size&) const = default;
};
Size fit_within(uint32_t width, uint32_t height, uint32_t side);

// resize_triangle resamples to the given size with a triangle (linear) filter
// over the stored sample values (no gamma conversion), its support widened
// with the scale when shrinking, and colour weighted by alpha where there is
// alpha. kInternal when the resampler fails.
ImageResult<Image> resize_triangle(const Image& image, uint32_t width, uint32_t height);

// apply_orientation turns the pixel grid upright; for orientations 5 to 8
// the result's width and height are swapped.
ImageResult<Image> apply_orientation(const Image& image, Orientation orientation);

// to_rgb_or_rgba widens grey to RGB and grey with alpha to RGBA; RGB and
// RGBA come back as they are (moved).
ImageResult<Image> to_rgb_or_rgba(Image image);

// encode_png writes the picture as a PNG with the encoder's default settings
// and no metadata chunks. kInternal when the encoder fails.
ImageResult<Bytes> encode_png(const Image& image);

}  // namespace orv::images
