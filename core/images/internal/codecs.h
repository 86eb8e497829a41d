// The picture libraries behind image.h, one adapter each: libjpeg-turbo for
// JPEG, libpng for PNG (read and write), giflib for GIF. (WebP lives in
// image.cc.) Every adapter keeps the library's error handling inside: libjpeg
// and libpng report fatal errors by longjmp, which only ever lands in a
// function that holds no C++ object with a destructor, so nothing is skipped
// on the way out and every library handle is released on both paths.
//
// Pure functions over the bytes in hand; any thread.
#pragma once

#include <cstdint>

#include "core/base/bytes.h"
#include "core/images/image.h"

namespace orv::images::internal {

// kMaxJpegScans bounds the scans of one JPEG. Each scan of a progressive
// picture walks the whole coefficient buffer, so a file of thousands of tiny
// scans costs minutes of work while staying small; real encoders write about
// ten.
inline constexpr int kMaxJpegScans = 500;

// jpeg_header reads the markers up to the first scan with the decoder itself
// (so that what the limits are checked against is what will be decoded):
// size, channels as decoded (grey 1; RGB, YCbCr, CMYK and YCCK 3), the EXIF
// orientation of the first APP1 "Exif" segment, and as working_bytes the
// coefficient buffer a multi-scan picture needs. kDamaged when the decoder
// refuses the header, or the component count is not 1, 3 or 4.
ImageResult<ImageHeader> jpeg_header(ByteView bytes);

// decode_jpeg decodes the picture that jpeg_header described into a new
// image of header.channels; the decoder's large buffers are capped at
// max_bytes less the picture (kDecodedTooLarge), every decoder error is
// kDamaged. More than kMaxJpegScans scans are kDamaged.
ImageResult<Image> decode_jpeg(ByteView bytes, const ImageHeader& header, uint64_t max_bytes);

// decode_png decodes to 8-bit samples of header.channels (palettes expanded,
// transparency as alpha). The picture and every libpng allocation share
// max_bytes (kDecodedTooLarge); a stream that disagrees with the header or
// that libpng refuses is kDamaged. Text, colour profile and EXIF chunks are
// skipped unread.
ImageResult<Image> decode_png(ByteView bytes, const ImageHeader& header, uint64_t max_bytes);

// decode_gif paints the first frame onto a transparent RGBA screen of the
// header's size, honouring its transparent index. A frame reaching past the
// screen, a frame without a colour table, a stream without a frame or one
// that giflib refuses is kDamaged; indexes beyond the colour table stay
// transparent.
ImageResult<Image> decode_gif(ByteView bytes, const ImageHeader& header);

// write_png encodes 8-bit grey, grey and alpha, RGB or RGBA with libpng's
// default filters and compression and no ancillary chunks. kInternal when
// libpng fails.
ImageResult<Bytes> write_png(const Image& image);

}  // namespace orv::images::internal
