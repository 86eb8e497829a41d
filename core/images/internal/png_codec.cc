// PNG through libpng, read and write. As with JPEG, the functions that give
// libpng a longjmp target (decode_c, encode_c) hold only C structs and
// keep their state in a job struct the C++ caller owns.
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/images/internal/codecs.h"
#include "core/images/internal/decode_budget.h"

namespace orv::images::internal {
namespace {

void fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
// Warnings and benign errors (a bad CRC on an ancillary chunk, a chunk out
// of place) leave the picture readable; they are not printed.
void ignore_warning(png_structp, png_const_charp) {}

png_voidp budget_malloc(png_structp png, png_alloc_size_t n) {
  return static_cast<DecodeBudget*>(png_get_mem_ptr(png))->allocate(n);
}
void budget_free(png_structp png, png_voidp block) {
  static_cast<DecodeBudget*>(png_get_mem_ptr(png))->release(block);
}

struct Source {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

void read_bytes(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (n > src->size - src->pos) png_error(png, "read past the end of the picture");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Chunks the avatar never uses, skipped without being read: the text chunks
// and the colour profile are compressed (a small chunk can inflate to
// megabytes), and the orientation is read from the bytes beforehand.
constexpr png_byte kSkippedChunks[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf";
constexpr int kSkippedChunkCount = 6;

struct DecodeJob {
  Source src;
  DecodeBudget* budget = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  uint8_t* pixels = nullptr;  // width x height x channels
};

bool decode_c(DecodeJob* job) {
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning,
                                             job->budget, budget_malloc, budget_free);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, &job->src, read_bytes);
  png_set_user_limits(png, job->width, job->height);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedChunkCount);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != job->width ||
      png_get_image_height(png, info) != job->height) {
    png_error(png, "the size differs from the header");
  }
  const int colour = png_get_color_type(png, info);
  png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (trns) png_set_tRNS_to_alpha(png);
  // The header counts a transparency chunk that libpng found unusable and
  // dropped: the picture is then opaque, with the alpha the header promised.
  const bool has_alpha = trns || (colour & PNG_COLOR_MASK_ALPHA) != 0;
  if (!has_alpha && (job->channels == 2 || job->channels == 4)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t stride = size_t{job->width} * job->channels;
  if (png_get_channels(png, info) != job->channels || png_get_bit_depth(png, info) != 8 ||
      png_get_rowbytes(png, info) != stride) {
    png_error(png, "the channels differ from the header");
  }
  // An interlaced picture comes in seven passes, each filling in the rows it
  // carries; the output row is both read and written by every pass.
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < job->height; ++y) {
      png_read_row(png, job->pixels + y * stride, nullptr);
    }
  }
  // Chunks after the image data are not read: every row is in hand.
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

struct Sink {
  uint8_t* data = nullptr;
  size_t size = 0;
  size_t capacity = 0;
};

void write_bytes(png_structp png, png_bytep p, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (n > sink->capacity - sink->size) {
    if (n > SIZE_MAX / 2 - sink->size) png_error(png, "the PNG is too large");
    const size_t want = std::max({sink->capacity * 2, sink->size + n, size_t{4096}});
    auto* grown = static_cast<uint8_t*>(std::realloc(sink->data, want));
    if (grown == nullptr) png_error(png, "out of memory");
    sink->data = grown;
    sink->capacity = want;
  }
  std::memcpy(sink->data + sink->size, p, n);
  sink->size += n;
}
void flush_nothing(png_structp) {}

struct EncodeJob {
  const uint8_t* pixels = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  Sink sink;  // freed by the caller on both paths
};

bool encode_c(EncodeJob* job) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, fail, ignore_warning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &job->sink, write_bytes, flush_nothing);
  int type = PNG_COLOR_TYPE_RGB_ALPHA;
  switch (job->channels) {
    case 1:
      type = PNG_COLOR_TYPE_GRAY;
      break;
    case 2:
      type = PNG_COLOR_TYPE_GRAY_ALPHA;
      break;
    case 3:
      type = PNG_COLOR_TYPE_RGB;
      break;
    default:
      break;
  }
  png_set_IHDR(png, info, job->width, job->height, 8, type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = size_t{job->width} * job->channels;
  for (uint32_t y = 0; y < job->height; ++y) png_write_row(png, job->pixels + y * stride);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

ImageResult<Image> decode_png(ByteView bytes, const ImageHeader& h, uint64_t max_bytes) {
  DecodeBudget budget(static_cast<size_t>(std::min<uint64_t>(max_bytes, SIZE_MAX)));
  if (!budget.charge(static_cast<size_t>(h.decoded_bytes()))) {
    return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  }
  Image img = ORV_TRY(Image::make(h.width, h.height, h.channels));
  DecodeJob job;
  job.src = Source{bytes.data(), bytes.size(), 0};
  job.budget = &budget;
  job.width = h.width;
  job.height = h.height;
  job.channels = h.channels;
  job.pixels = img.pixels.data();
  if (!decode_c(&job)) {
    return Err(ImageError::of(budget.exhausted() ? ImageErrorKind::kDecodedTooLarge
                                                 : ImageErrorKind::kDamaged));
  }
  return img;
}

ImageResult<Bytes> write_png(const Image& image) {
  EncodeJob job;
  job.pixels = image.pixels.data();
  job.width = image.width;
  job.height = image.height;
  job.channels = image.channels;
  const bool ok = encode_c(&job);
  Bytes out;
  if (ok) out.assign(job.sink.data, job.sink.data + job.sink.size);
  std::free(job.sink.data);
  if (!ok) return Err(ImageError::of(ImageErrorKind::kInternal));
  return out;
}

}  // namespace orv::images::internal
