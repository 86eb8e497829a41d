// Arbitrary bytes through the whole avatar pipeline: format recognition,
// header limits, decoding under the allocation cap, orientation, scaling and
// PNG output. Nothing may crash or read out of bounds; whatever comes out
// must be a PNG within the avatar limits, and a refusal of a picture whose
// header declares more than the limits must come from the header alone.
//
// The seeds in corpus/avatar_pipeline_fuzzer come from images_write_seeds.
#include <cstdint>
#include <cstdlib>

#include "core/images/avatar.h"

namespace {

using namespace orv::images;

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orv::ByteView bytes(data, size);
  auto header = read_image_header(bytes);
  auto out = process_avatar(bytes);
  if (out.has_value()) {
    require(header.has_value());
    require(header->width <= kMaxAvatarSourceSide && header->height <= kMaxAvatarSourceSide);
    require(header->decoded_bytes() <= kMaxAvatarDecodeBytes);
    require(out->size() <= kMaxAvatarBytes);
    auto again = read_image_header(*out);
    require(again.has_value() && again->format == ImageFormat::kPng);
    require(again->width <= kAvatarSide && again->height <= kAvatarSide);
    require(again->channels == 3 || again->channels == 4);
    return 0;
  }
  if (header.has_value() &&
      (header->width > kMaxAvatarSourceSide || header->height > kMaxAvatarSourceSide)) {
    require(out.error().kind == ImageErrorKind::kDimensionsTooLarge);
  }
  require(avatar_engine_error(out.error()).display() == "invalid avatar" ||
          out.error().kind == ImageErrorKind::kInternal);
  return 0;
}
