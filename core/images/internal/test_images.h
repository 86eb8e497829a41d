// Pictures made on the spot for tests, benchmarks and fuzz seeds: encoded
// with the library's own writers (PNG, JPEG through stb_image_write, WebP
// through libwebp) or assembled by hand where a case needs bytes no encoder
// writes (a header declaring a huge picture, EXIF orientation, GIF frames).
// Not part of the library: include it from test code only.
#pragma once

#include <stb_image_write.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/images/image.h"

namespace orv::images::testing {

// pattern fills a picture with a smooth gradient plus a little texture,
// which compresses like a photograph rather than like noise.
inline Image pattern(uint32_t width, uint32_t height, uint8_t channels) {
  Image img = Image::make(width, height, channels).value();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.pixel(x, y);
      for (uint8_t c = 0; c < channels; ++c) {
        uint32_t v = (x * 255 / width) * (c + 1) + (y * 255 / height) * (3 - c % 3) +
                     ((x ^ y) & 7);
        p[c] = static_cast<uint8_t>(v);
      }
      if (channels == 2 || channels == 4) p[channels - 1] = static_cast<uint8_t>(128 + (x % 64));
    }
  }
  return img;
}

// noise fills a picture with pseudo-random bytes (xorshift), which no PNG
// encoder can shrink.
inline Image noise(uint32_t width, uint32_t height, uint8_t channels, uint32_t seed = 1) {
  Image img = Image::make(width, height, channels).value();
  uint32_t s = seed ? seed : 1;
  for (size_t i = 0; i < img.pixels.size(); ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    img.pixels.data()[i] = static_cast<uint8_t>(s);
  }
  return img;
}

inline Image solid(uint32_t width, uint32_t height, std::array<uint8_t, 3> rgb) {
  Image img = Image::make(width, height, 3).value();
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) std::memcpy(img.pixel(x, y), rgb.data(), 3);
  }
  return img;
}

inline Bytes png_of(const Image& img) { return encode_png(img).value(); }

inline Bytes jpeg_of(const Image& img, int quality = 85) {
  Bytes out;
  stbi_write_jpg_to_func(
      [](void* ctx, void* data, int size) {
        auto* o = static_cast<Bytes*>(ctx);
        auto* p = static_cast<const uint8_t*>(data);
        o->insert(o->end(), p, p + size);
      },
      &out, static_cast<int>(img.width), static_cast<int>(img.height), img.channels,
      img.pixels.data(), quality);
  return out;
}

inline void put_be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
inline void put_le16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put_le32(Bytes& b, uint32_t v) {
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
}

inline uint32_t crc32(ByteView data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    c ^= byte;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void png_chunk(Bytes& out, std::string_view type, ByteView data) {
  put_be32(out, static_cast<uint32_t>(data.size()));
  Bytes typed(type.begin(), type.end());
  append(typed, data);
  append(out, typed);
  put_be32(out, crc32(typed));
}

// png_declaring is a small PNG whose header declares width x height of the
// given colour type and bit depth, followed by a few bytes of image data
// that could never hold such a picture.
inline Bytes png_declaring(uint32_t width, uint32_t height, uint8_t colour = 2, uint8_t depth = 8) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put_be32(ihdr, width);
  put_be32(ihdr, height);
  ihdr.insert(ihdr.end(), {depth, colour, 0, 0, 0});
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", Bytes{0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  png_chunk(out, "IEND", {});
  return out;
}

// tiff_with_orientation is a minimal little- or big-endian TIFF block whose
// first directory holds only the orientation tag.
inline Bytes tiff_with_orientation(uint16_t orientation, bool little = true) {
  Bytes t;
  auto u16 = [&](uint16_t v) {
    if (little) {
      put_le16(t, v);
    } else {
      t.push_back(static_cast<uint8_t>(v >> 8));
      t.push_back(static_cast<uint8_t>(v));
    }
  };
  auto u32 = [&](uint32_t v) {
    if (little) {
      put_le32(t, v);
    } else {
      put_be32(t, v);
    }
  };
  t.push_back(little ? 'I' : 'M');
  t.push_back(little ? 'I' : 'M');
  u16(42);
  u32(8);           // IFD0 right after the header
  u16(1);           // one entry
  u16(0x0112);      // orientation
  u16(3);           // SHORT
  u32(1);           // one value
  u16(orientation);  // left-justified in the 4-byte value field
  u16(0);
  u32(0);  // no next directory
  return t;
}

// with_jpeg_exif puts an APP1 "Exif" segment holding tiff right after the
// start-of-image marker of a JPEG.
inline Bytes with_jpeg_exif(const Bytes& jpeg, const Bytes& tiff) {
  Bytes body = {'E', 'x', 'i', 'f', 0, 0};
  append(body, tiff);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.push_back(0xFF);
  out.push_back(0xE1);
  out.push_back(static_cast<uint8_t>((body.size() + 2) >> 8));
  out.push_back(static_cast<uint8_t>(body.size() + 2));
  append(out, body);
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// with_png_exif puts an eXIf chunk holding tiff right after IHDR.
inline Bytes with_png_exif(const Bytes& png, const Bytes& tiff) {
  const size_t after_ihdr = 8 + 12 + 13;
  Bytes out(png.begin(), png.begin() + after_ihdr);
  png_chunk(out, "eXIf", tiff);
  out.insert(out.end(), png.begin() + after_ihdr, png.end());
  return out;
}

// gif_frames is a GIF89a of width x height with a four-colour global table
// (red, green, blue, white) and one frame per entry of frames, each a list
// of width x height colour indexes. The LZW codes are written without
// compression: a clear code before every second pixel keeps the table, and
// so the code width of three bits, from growing.
inline Bytes gif_frames(uint16_t width, uint16_t height,
                        const std::vector<std::vector<uint8_t>>& frames) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, width);
  put_le16(out, height);
  out.insert(out.end(), {0x81, 0, 0});  // global table of 4 entries
  out.insert(out.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  for (const auto& indexes : frames) {
    out.push_back(0x2C);
    put_le16(out, 0);
    put_le16(out, 0);
    put_le16(out, width);
    put_le16(out, height);
    out.push_back(0);
    out.push_back(2);  // LZW minimum code size
    std::vector<uint8_t> codes;
    for (size_t i = 0; i < indexes.size(); ++i) {
      if (i % 2 == 0) codes.push_back(4);  // clear
      codes.push_back(indexes[i]);
    }
    codes.push_back(5);  // end of information
    Bytes packed;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t c : codes) {
      acc |= uint32_t{c} << bits;
      bits += 3;
      while (bits >= 8) {
        packed.push_back(static_cast<uint8_t>(acc));
        acc >>= 8;
        bits -= 8;
      }
    }
    if (bits > 0) packed.push_back(static_cast<uint8_t>(acc));
    for (size_t at = 0; at < packed.size(); at += 255) {
      size_t n = std::min<size_t>(255, packed.size() - at);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), packed.begin() + static_cast<long>(at),
                 packed.begin() + static_cast<long>(at + n));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

// bmp_header and tiff_file are the leading bytes of pictures of formats the
// pipeline refuses, complete enough for a decoder that knew them.
inline Bytes bmp_file(uint32_t width, uint32_t height) {
  Bytes out = {'B', 'M'};
  const uint32_t row = (width * 3 + 3) / 4 * 4;
  put_le32(out, 54 + row * height);
  put_le32(out, 0);
  put_le32(out, 54);
  put_le32(out, 40);
  put_le32(out, width);
  put_le32(out, height);
  put_le16(out, 1);
  put_le16(out, 24);
  put_le32(out, 0);
  put_le32(out, row * height);
  put_le32(out, 2835);
  put_le32(out, 2835);
  put_le32(out, 0);
  put_le32(out, 0);
  out.resize(out.size() + row * height, 0x80);
  return out;
}

inline Bytes tiff_file() {
  Bytes out = tiff_with_orientation(1);
  out.resize(64, 0);
  return out;
}

}  // namespace orv::images::testing
