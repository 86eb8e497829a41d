// Avatars: the picture an identity shows, always made the same way from the
// file the user picks — decoded, turned upright, scaled down to fit a square
// and written as a PNG of bounded size — and named by the BLAKE3 hash of the
// PNG bytes.
//
// Every function here is pure and may run on any thread; reading, decoding,
// scaling and encoding block for a noticeable time and belong on blocking
// worker threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "core/images/image.h"
#include "core/records/engine_error.h"

namespace orv::images {

// Limits, all inclusive.
inline constexpr size_t kMaxAvatarSourceBytes = 2'097'152;   // picture file and picture bytes
inline constexpr uint32_t kMaxAvatarSourceSide = 8'192;      // decoded width, and height
inline constexpr uint64_t kMaxAvatarDecodeBytes = 134'217'728;  // decoded image, decoder memory
inline constexpr uint32_t kAvatarSide = 256;                 // first encoding attempt
inline constexpr uint32_t kAvatarFallbackSide = 192;         // second encoding attempt
inline constexpr size_t kMaxAvatarBytes = 262'144;           // encoded avatar, and one fetched

inline constexpr std::string_view kAvatarField = "avatar";

using AvatarHash = std::array<uint8_t, 32>;

// avatar_hash is BLAKE3 (plain hashing, no key) of the exact PNG bytes.
AvatarHash avatar_hash(ByteView png);

// read_avatar_file reads the picture file at path (see read_picture_file):
// at most kMaxAvatarSourceBytes, regular files only. Errors are kIo (shown
// to the user with the system's text), or a refusal that
// avatar_engine_error turns into invalid input naming "avatar".
ImageResult<Bytes> read_avatar_file(const std::string& path);

// process_avatar makes the avatar PNG from picture bytes. It refuses, before
// decoding: more than kMaxAvatarSourceBytes (kFileTooLarge); content that is
// not PNG, JPEG, GIF or WebP by its leading bytes, the name playing no part
// (kUnsupportedFormat); a side over 8,192 (kDimensionsTooLarge); a decoded
// picture over 128 MiB (kDecodedTooLarge). A decode failure is kDamaged. The
// picture is turned upright by its EXIF orientation and encoded at 256, then
// at 192 when the first PNG is over 262,144 bytes; still over is
// kEncodedTooLarge. Encoder failures are kInternal.
ImageResult<Bytes> process_avatar(ByteView picture);

// encode_avatar_png scales the picture down to fit a square of side (never
// up), turns it upright, widens it to RGB or RGBA, and writes the PNG.
// kInternal when scaling or encoding fails. Scaling comes before turning:
// the result equals turning first (the fitted size and the separable filter
// are symmetric in the two axes) while the turned copy stays small.
ImageResult<Bytes> encode_avatar_png(const Image& picture, uint32_t side,
                                     Orientation orientation = Orientation::kUpright);

// avatar_engine_error is the engine error of a refusal: kInternal is
// internal, every other kind invalid input naming "avatar". kIo has no
// engine error of its own (the page shows the system's text instead); it
// maps to internal here.
records::EngineError avatar_engine_error(const ImageError& e);

}  // namespace orv::images
