// JPEG through libjpeg-turbo. The two functions that call the library with a
// longjmp target (read_header_c, decode_c) hold only C structs: their inputs
// and results live in a plain job struct that the C++ caller owns, so a
// longjmp out of the library skips no destructor.
#include <setjmp.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared before it.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "core/images/exif.h"
#include "core/images/internal/codecs.h"

namespace orv::images::internal {
namespace {

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

void fail(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorManager*>(cinfo->err)->jump, 1); }

// Warnings (corrupt entropy data, a missing end marker, odd markers) are
// recovered from by the decoder, which fills what it could not read; they are
// neither printed nor fatal.
void ignore_message(j_common_ptr, int) {}
void print_nothing(j_common_ptr) {}

void quiet_errors(jpeg_decompress_struct* cinfo, ErrorManager* err) {
  cinfo->err = jpeg_std_error(&err->pub);
  err->pub.error_exit = fail;
  err->pub.emit_message = ignore_message;
  err->pub.output_message = print_nothing;
}

// The progress hook runs while the decoder consumes the input, scan by scan.
void limit_scans(j_common_ptr cinfo) {
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxJpegScans) {
    fail(cinfo);
  }
}

struct HeaderJob {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 0;
  bool multi_scan = false;
  uint64_t coefficient_bytes = 0;
  Orientation orientation = Orientation::kUpright;
};

// The coefficient buffer of a multi-scan picture: every component's blocks,
// rounded up to whole sampling units, 64 coefficients of 2 bytes each.
uint64_t coefficient_bytes(const jpeg_decompress_struct& cinfo) {
  uint64_t total = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& c = cinfo.comp_info[i];
    auto round_up = [](uint64_t v, uint64_t m) { return m == 0 ? v : (v + m - 1) / m * m; };
    total += round_up(c.width_in_blocks, static_cast<uint64_t>(c.h_samp_factor)) *
             round_up(c.height_in_blocks, static_cast<uint64_t>(c.v_samp_factor)) * sizeof(JBLOCK);
  }
  return total;
}

bool read_header_c(HeaderJob* job) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  quiet_errors(&cinfo, &err);
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, job->data, job->size);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  job->width = cinfo.image_width;
  job->height = cinfo.image_height;
  job->components = cinfo.num_components;
  job->multi_scan = cinfo.progressive_mode || cinfo.comps_in_scan < cinfo.num_components;
  job->coefficient_bytes = coefficient_bytes(cinfo);
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      job->orientation = tiff_orientation(ByteView(m->data + 6, m->data_length - 6));
      break;
    }
  }
  jpeg_destroy_decompress(&cinfo);
  return true;
}

struct DecodeJob {
  const uint8_t* data = nullptr;
  size_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t channels = 0;
  long max_memory = 0;
  uint8_t* pixels = nullptr;  // width x height x channels
  bool out_of_memory = false;
};

// Adobe writes CMYK inverted (255 is no ink), so a channel's value times K
// is the RGB value. x * y / 255, rounded.
uint8_t mul255(unsigned x, unsigned y) {
  unsigned t = x * y + 128;
  return static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

bool decode_c(DecodeJob* job) {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  jpeg_progress_mgr progress;
  quiet_errors(&cinfo, &err);
  progress.progress_monitor = limit_scans;
  if (setjmp(err.jump)) {
    job->out_of_memory =
        err.pub.msg_code == JERR_OUT_OF_MEMORY || err.pub.msg_code == JERR_NO_BACKING_STORE;
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  // The only allocations that grow with the picture are the decoder's
  // virtual arrays (the coefficient buffer of a multi-scan picture); beyond
  // this it would need backing store, which this build of the library does
  // not have, and it fails instead.
  cinfo.mem->max_memory_to_use = job->max_memory;
  jpeg_mem_src(&cinfo, job->data, job->size);
  jpeg_read_header(&cinfo, TRUE);
  const bool cmyk = cinfo.num_components == 4;
  if (cinfo.image_width != job->width || cinfo.image_height != job->height ||
      (cinfo.num_components == 1) != (job->channels == 1)) {
    fail(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  cinfo.out_color_space = job->channels == 1 ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const int want = cmyk ? 4 : job->channels;
  if (cinfo.output_width != job->width || cinfo.output_height != job->height ||
      cinfo.output_components != want) {
    fail(reinterpret_cast<j_common_ptr>(&cinfo));
  }
  const size_t stride = size_t{job->width} * job->channels;
  JSAMPARRAY cmyk_row = nullptr;
  if (cmyk) {
    cmyk_row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                          job->width * 4, 1);
  }
  while (cinfo.output_scanline < cinfo.output_height) {
    const size_t y = cinfo.output_scanline;
    uint8_t* dst = job->pixels + y * stride;
    JSAMPROW row = cmyk ? cmyk_row[0] : dst;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) fail(reinterpret_cast<j_common_ptr>(&cinfo));
    if (cmyk) {
      const uint8_t* s = cmyk_row[0];
      for (uint32_t x = 0; x < job->width; ++x, s += 4, dst += 3) {
        dst[0] = mul255(s[0], s[3]);
        dst[1] = mul255(s[1], s[3]);
        dst[2] = mul255(s[2], s[3]);
      }
    }
  }
  // The end marker is not looked for: every row is in hand.
  jpeg_destroy_decompress(&cinfo);
  return true;
}

constexpr ImageError kDamaged = ImageError::of(ImageErrorKind::kDamaged);

}  // namespace

ImageResult<ImageHeader> jpeg_header(ByteView bytes) {
  HeaderJob job;
  job.data = bytes.data();
  job.size = bytes.size();
  if (!read_header_c(&job)) return Err(kDamaged);
  ImageHeader h;
  h.format = ImageFormat::kJpeg;
  h.width = job.width;
  h.height = job.height;
  switch (job.components) {
    case 1:
      h.channels = 1;
      break;
    case 3:
    case 4:
      h.channels = 3;
      break;
    default:
      return Err(kDamaged);
  }
  if (h.width == 0 || h.height == 0) return Err(kDamaged);
  h.working_bytes = job.multi_scan ? job.coefficient_bytes : 0;
  h.orientation = job.orientation;
  return h;
}

ImageResult<Image> decode_jpeg(ByteView bytes, const ImageHeader& h, uint64_t max_bytes) {
  if (h.decoded_bytes() > max_bytes) return Err(ImageError::of(ImageErrorKind::kDecodedTooLarge));
  Image img = ORV_TRY(Image::make(h.width, h.height, h.channels));
  DecodeJob job;
  job.data = bytes.data();
  job.size = bytes.size();
  job.width = h.width;
  job.height = h.height;
  job.channels = h.channels;
  // What is left of the budget once the picture is counted; at least 1, as 0
  // would mean no limit to the library.
  const uint64_t left = max_bytes - h.decoded_bytes();
  job.max_memory = left == 0 ? 1 : static_cast<long>(std::min<uint64_t>(left, LONG_MAX));
  job.pixels = img.pixels.data();
  if (!decode_c(&job)) {
    return Err(ImageError::of(job.out_of_memory ? ImageErrorKind::kDecodedTooLarge
                                                : ImageErrorKind::kDamaged));
  }
  return img;
}

}  // namespace orv::images::internal
