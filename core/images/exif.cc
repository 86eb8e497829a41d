/*
 * Looks up a picture's orientation value inside several containers. The PNG and WebP readers walk
 * the chunk list up to the metadata chunk, drop an optional prefix and hand the payload to
 * tiff_orientation, which searches the first directory through a TiffView. JPEG takes the value
 * that internal::jpeg_header has already found. There is no error result: a broken block and a
 * missing tag both come back as kUpright, so a caller cannot tell them apart.
 */
#include "core/images/exif.h"

#include "core/images/internal/codecs.h"

#include <cstring>
#include <optional>

namespace orv::images {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;
constexpr uint16_t kTypeShort = 3;

// TiffView reads numbers of the block's byte order at checked offsets.
class TiffView {
 public:
  TiffView(ByteView b, bool little) : b_(b), little_(little) {}
  std::optional<uint16_t> u16(size_t at) const {
    // Testing at against the size first keeps the subtraction from wrapping, and at + 2 is not
    // formed because it could overflow.
    if (at > b_.size() || b_.size() - at < 2) return std::nullopt;
    return little_ ? static_cast<uint16_t>(b_[at] | b_[at + 1] << 8)
                   : static_cast<uint16_t>(b_[at] << 8 | b_[at + 1]);
  }
  std::optional<uint32_t> u32(size_t at) const {
    if (at > b_.size() || b_.size() - at < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      // Bytes are gathered most significant first, so a little-endian read runs from at + 3 down
      // to at: 08 00 00 00 gives 8.
      uint32_t byte = b_[at + (little_ ? 3 - i : i)];
      v = v << 8 | byte;
    }
    return v;
  }

 private:
  ByteView b_;
  bool little_;
};

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

bool starts_with(ByteView b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Some writers put the JPEG segment's "Exif\0\0" in front of the TIFF block
// of PNG and WebP too.
ByteView strip_exif_prefix(ByteView b) {
  static constexpr std::string_view kPrefix("Exif\0\0", 6);
  return starts_with(b, kPrefix) ? b.subspan(kPrefix.size()) : b;
}

}  // namespace

Orientation tiff_orientation(ByteView tiff) {
  if (tiff.size() < 8) return Orientation::kUpright;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return Orientation::kUpright;
  }
  TiffView v(tiff, little);
  if (v.u16(2) != 42) return Orientation::kUpright;
  // The offset counts from the start of the TIFF block, which is why a leading prefix has to be
  // stripped before the call.
  auto ifd = v.u32(4);
  if (!ifd) return Orientation::kUpright;
  auto count = v.u16(*ifd);
  if (!count) return Orientation::kUpright;
  for (uint32_t i = 0; i < *count; ++i) {
    // Entries are 12 bytes: tag, type, count (u32), value or offset (u32).
    size_t entry = size_t{*ifd} + 2 + size_t{i} * 12;
    auto tag = v.u16(entry);
    if (!tag) return Orientation::kUpright;
    if (*tag != kOrientationTag) continue;
    // An empty optional compares unequal to a number, so an entry cut off here leaves by the same
    // exit as a wrong type or count.
    if (v.u16(entry + 2) != kTypeShort || v.u32(entry + 4) != 1) return Orientation::kUpright;
    // A single SHORT sits left-justified in the value field.
    auto value = v.u16(entry + 8);
    // The range test has to precede the cast, so that the enum holds a named value when
    // apply_orientation switches on it.
    if (!value || *value < 1 || *value > 8) return Orientation::kUpright;
    return static_cast<Orientation>(*value);
  }
  return Orientation::kUpright;
}

Orientation jpeg_exif_orientation(ByteView jpeg) {
  auto header = internal::jpeg_header(jpeg);
  return header.has_value() ? header->orientation : Orientation::kUpright;
}

Orientation png_exif_orientation(ByteView png) {
  if (png.size() < 8) return Orientation::kUpright;
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    uint32_t len = be32(png.data() + pos);
    // The loop condition has shown that 12 bytes remain for length, type and CRC, so the
    // subtraction cannot wrap.
    if (len > png.size() - pos - 12) return Orientation::kUpright;
    ByteView type = png.subspan(pos + 4, 4);
    if (starts_with(type, "eXIf")) {
      return tiff_orientation(strip_exif_prefix(png.subspan(pos + 8, len)));
    }
    if (starts_with(type, "IDAT") || starts_with(type, "IEND")) return Orientation::kUpright;
    pos += 12 + size_t{len};
  }
  return Orientation::kUpright;
}

Orientation webp_exif_orientation(ByteView webp) {
  if (webp.size() < 12) return Orientation::kUpright;
  size_t pos = 12;
  while (pos + 8 <= webp.size()) {
    // The length leaves out the 8-byte chunk header and the pad byte: a payload of 5 bytes moves
    // pos on by 14.
    uint32_t len = le32(webp.data() + pos + 4);
    if (len > webp.size() - pos - 8) return Orientation::kUpright;
    if (starts_with(webp.subspan(pos, 4), "EXIF")) {
      return tiff_orientation(strip_exif_prefix(webp.subspan(pos + 8, len)));
    }
    // Chunks are padded to an even length.
    pos += 8 + size_t{len} + (len & 1);
  }
  return Orientation::kUpright;
}

}  // namespace orv::images
