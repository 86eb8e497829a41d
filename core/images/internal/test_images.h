// Pictures made on the spot for tests, benchmarks and fuzz seeds: encoded
// with the libraries' own writers (PNG through the library's encoder or
// libpng, JPEG through libjpeg-turbo, WebP through libwebp) or assembled by
// hand where a case needs bytes no encoder writes (a header declaring a huge
// picture, EXIF orientation, GIF frames). Not part of the library: include it
// from test code only. A writer that fails aborts.
#pragma once

#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <jpeglib.h>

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

// jpeg_of writes grey (1 channel), RGB (3) or inverted CMYK as Adobe
// writes it (4) as a baseline JPEG, or as a progressive one.
inline Bytes jpeg_of(const Image& img, int quality = 85, bool progressive = false) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  err.error_exit = [](j_common_ptr) { std::abort(); };
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = img.width;
  cinfo.image_height = img.height;
  cinfo.input_components = img.channels;
  cinfo.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : img.channels == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(img.pixel(0, cinfo.next_scanline));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes out(buf, buf + size);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

// png_interlaced_of writes an Adam7-interlaced PNG with libpng.
inline Bytes png_interlaced_of(const Image& img) {
  png_structp png = png_create_write_struct(
      PNG_LIBPNG_VER_STRING, nullptr, [](png_structp, png_const_charp) { std::abort(); }, nullptr);
  png_infop info = png_create_info_struct(png);
  Bytes out;
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  const int types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                       PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_IHDR(png, info, img.width, img.height, 8, types[img.channels], PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_bytep> rows(img.height);
  for (uint32_t y = 0; y < img.height; ++y) rows[y] = const_cast<uint8_t*>(img.pixel(0, y));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

inline Bytes webp_lossy(const Image& rgb) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeRGB(rgb.pixels.data(), static_cast<int>(rgb.width),
                           static_cast<int>(rgb.height), static_cast<int>(rgb.row_bytes()), 80,
                           &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

inline Bytes webp_lossless_rgba(const Image& rgba) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(rgba.pixels.data(), static_cast<int>(rgba.width),
                                    static_cast<int>(rgba.height),
                                    static_cast<int>(rgba.row_bytes()), &out);
  Bytes b(out, out + n);
  WebPFree(out);
  return b;
}

// webp_animation is a lossless animation of solid RGBA frames, 100 ms each.
inline Bytes webp_animation(int w, int h, const std::vector<std::array<uint8_t, 4>>& colours) {
  auto require = [](bool ok) {
    if (!ok) std::abort();
  };
  WebPAnimEncoderOptions opts;
  require(WebPAnimEncoderOptionsInit(&opts));
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &opts);
  require(enc != nullptr);
  WebPConfig config;
  require(WebPConfigInit(&config));
  config.lossless = 1;
  int ts = 0;
  for (const auto& c : colours) {
    std::vector<uint8_t> px(static_cast<size_t>(w * h * 4));
    for (size_t i = 0; i < px.size(); i += 4) std::memcpy(&px[i], c.data(), 4);
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.width = w;
    pic.height = h;
    pic.use_argb = 1;
    require(WebPPictureImportRGBA(&pic, px.data(), w * 4));
    require(WebPAnimEncoderAdd(enc, &pic, ts, &config));
    WebPPictureFree(&pic);
    ts += 100;
  }
  require(WebPAnimEncoderAdd(enc, nullptr, ts, nullptr));
  WebPData data;
  WebPDataInit(&data);
  require(WebPAnimEncoderAssemble(enc, &data));
  Bytes b(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return b;
}

// from_hex reads pairs of hexadecimal digits.
inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The two smallest JPEGs known to have corrupted a decoder's memory: a
// Huffman table reached after FF FF in the scan data, with more codes than
// a 257-entry array holds, and a scan that uses a Huffman table it never
// defined (decoding from whatever the heap held).
inline Bytes jpeg_table_after_fill_bytes() {
  return from_hex(
      "ffd8ffc20011080010001803012200021101031101ffda0008010100013f21ffff000010ffc4"
      "0016110003000000d536fad3");
}
inline Bytes jpeg_scan_with_undefined_table() {
  return from_hex("ffd8ffc20011080010001803012200021101031101ffda000c03010002100310000002");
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

// GifFrame is one frame for gif_of: its place on the screen, its colour
// indexes row by row (width x height, top to bottom whatever the
// interlacing), and optionally a transparent index.
struct GifFrame {
  uint16_t left = 0;
  uint16_t top = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  std::vector<uint8_t> indexes;
  bool interlaced = false;
  int transparent = -1;
};

// gif_of is a GIF89a of width x height with a four-colour global table (red,
// green, blue, white), or none, and the given frames. The LZW codes are
// written without compression: a clear code before every second pixel keeps
// the table, and so the code width of three bits, from growing.
inline Bytes gif_of(uint16_t width, uint16_t height, const std::vector<GifFrame>& frames,
                    bool colour_table = true) {
  Bytes out = {'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, width);
  put_le16(out, height);
  if (colour_table) {
    out.insert(out.end(), {0x81, 0, 0});  // global table of 4 entries
    out.insert(out.end(), {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255});
  } else {
    out.insert(out.end(), {0x00, 0, 0});
  }
  for (const auto& f : frames) {
    if (f.transparent >= 0) {
      out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<uint8_t>(f.transparent), 0});
    }
    out.push_back(0x2C);
    put_le16(out, f.left);
    put_le16(out, f.top);
    put_le16(out, f.width);
    put_le16(out, f.height);
    out.push_back(f.interlaced ? 0x40 : 0);
    out.push_back(2);  // LZW minimum code size
    std::vector<uint32_t> rows;
    if (f.interlaced) {
      for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (uint32_t y = start; y < f.height; y += step) rows.push_back(y);
      }
    } else {
      for (uint32_t y = 0; y < f.height; ++y) rows.push_back(y);
    }
    std::vector<uint8_t> codes;
    size_t n = 0;
    for (uint32_t y : rows) {
      for (uint32_t x = 0; x < f.width; ++x, ++n) {
        if (n % 2 == 0) codes.push_back(4);  // clear
        codes.push_back(f.indexes[size_t{y} * f.width + x]);
      }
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
      size_t len = std::min<size_t>(255, packed.size() - at);
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), packed.begin() + static_cast<long>(at),
                 packed.begin() + static_cast<long>(at + len));
    }
    out.push_back(0);
  }
  out.push_back(0x3B);
  return out;
}

// gif_frames is gif_of with full-screen frames, one per list of indexes.
inline Bytes gif_frames(uint16_t width, uint16_t height,
                        const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<GifFrame> fs;
  for (const auto& indexes : frames) fs.push_back({0, 0, width, height, indexes, false, -1});
  return gif_of(width, height, fs);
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
