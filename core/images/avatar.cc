/*
 * Turns the bytes of a picked picture into a PNG small enough to store, and names it by its hash.
 * process_avatar checks the size, decodes once and passes the same decoded image to
 * encode_avatar_png for each side to try. ORV_TRY hands the first failure straight back to the
 * caller, and avatar_engine_error later reduces it to what the engine reports.
 */
#include "core/images/avatar.h"

#include "core/crypto/blake3.h"
#include "core/images/picture_file.h"

namespace orv::images {

AvatarHash avatar_hash(ByteView png) { return crypto::blake3(png); }

ImageResult<Bytes> read_avatar_file(const std::string& path) {
  return read_picture_file(path, kMaxAvatarSourceBytes);
}

ImageResult<Bytes> encode_avatar_png(const Image& picture, uint32_t side, Orientation orientation) {
  const Size fitted = fit_within(picture.width, picture.height, side);
  Image scaled;
  // Points at the caller's picture until a resize is needed, so a small picture is not copied.
  // scaled is declared outside the block because source may point to it afterwards.
  const Image* source = &picture;
  if (fitted.width != picture.width || fitted.height != picture.height) {
    scaled = ORV_TRY(resize_triangle(picture, fitted.width, fitted.height));
    source = &scaled;
  }
  Image upright = ORV_TRY(apply_orientation(*source, orientation));
  Image wide = ORV_TRY(to_rgb_or_rgba(std::move(upright)));
  return encode_png(wide);
}

ImageResult<Bytes> process_avatar(ByteView picture) {
  if (picture.size() > kMaxAvatarSourceBytes) {
    return Err(ImageError::of(ImageErrorKind::kFileTooLarge));
  }
  const DecodeLimits limits{kMaxAvatarSourceSide, kMaxAvatarSourceSide, kMaxAvatarDecodeBytes};
  DecodedImage decoded = ORV_TRY(decode_image(picture, limits));
  for (uint32_t side : {kAvatarSide, kAvatarFallbackSide}) {
    Bytes png = ORV_TRY(encode_avatar_png(decoded.image, side, decoded.header.orientation));
    // Both attempts scale from the full decoded image, so the 192 version does not lose detail
    // through the 256 one.
    if (png.size() <= kMaxAvatarBytes) return png;
  }
  return Err(ImageError::of(ImageErrorKind::kEncodedTooLarge));
}

records::EngineError avatar_engine_error(const ImageError& e) {
  switch (e.kind) {
    case ImageErrorKind::kIo:
    case ImageErrorKind::kInternal:
      return records::EngineError::internal();
    default:
      return records::EngineError::invalid_input(kAvatarField);
  }
}

}  // namespace orv::images
