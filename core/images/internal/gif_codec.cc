// GIF through giflib, whose record-by-record reader reports errors by return
// code; only the first frame is read, so a long animation costs no more than
// its first picture.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "core/images/internal/codecs.h"

namespace orv::images::internal {
namespace {

struct Source {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int n) {
  auto* src = static_cast<Source*>(gif->UserData);
  if (n <= 0) return 0;
  const size_t take = std::min(static_cast<size_t>(n), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, take);
  src->pos += take;
  return static_cast<int>(take);
}

struct GifClose {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

constexpr ImageError kDamaged = ImageError::of(ImageErrorKind::kDamaged);

// The rows of an interlaced frame arrive in four passes: every eighth row
// from 0, every eighth from 4, every fourth from 2, every second from 1.
std::vector<uint32_t> row_order(uint32_t height, bool interlaced) {
  std::vector<uint32_t> rows;
  rows.reserve(height);
  if (!interlaced) {
    for (uint32_t y = 0; y < height; ++y) rows.push_back(y);
    return rows;
  }
  constexpr uint32_t kStart[] = {0, 4, 2, 1};
  constexpr uint32_t kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < 4; ++pass) {
    for (uint32_t y = kStart[pass]; y < height; y += kStep[pass]) rows.push_back(y);
  }
  return rows;
}

}  // namespace

ImageResult<Image> decode_gif(ByteView bytes, const ImageHeader& h) {
  Source src{bytes.data(), bytes.size(), 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifClose> gif(DGifOpen(&src, read_bytes, &error));
  if (!gif) return Err(kDamaged);
  if (static_cast<uint32_t>(gif->SWidth) != h.width ||
      static_cast<uint32_t>(gif->SHeight) != h.height || h.channels != 4) {
    return Err(kDamaged);
  }
  // The screen starts transparent black; what the first frame does not
  // cover stays so.
  Image img = ORV_TRY(Image::make(h.width, h.height, 4));
  int transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Err(kDamaged);
    if (type == TERMINATE_RECORD_TYPE) return Err(kDamaged);  // no frame at all
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return Err(kDamaged);
      // Graphic control: size 4, flags (bit 0: a transparent index is
      // given), delay (2 bytes), the index.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        transparent = (block[1] & 1) != 0 ? block[4] : -1;
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return Err(kDamaged);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return Err(kDamaged);
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return Err(kDamaged);
    const GifImageDesc& d = gif->Image;
    if (d.Left < 0 || d.Top < 0 || d.Width < 0 || d.Height < 0 ||
        static_cast<uint64_t>(d.Left) + static_cast<uint64_t>(d.Width) > h.width ||
        static_cast<uint64_t>(d.Top) + static_cast<uint64_t>(d.Height) > h.height) {
      return Err(kDamaged);
    }
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr || map->Colors == nullptr) return Err(kDamaged);
    const auto width = static_cast<uint32_t>(d.Width);
    std::vector<GifPixelType> line(width == 0 ? 1 : width);
    for (uint32_t y : row_order(static_cast<uint32_t>(d.Height), d.Interlace)) {
      if (width == 0) break;
      if (DGifGetLine(gif.get(), line.data(), d.Width) == GIF_ERROR) return Err(kDamaged);
      uint8_t* out = img.pixel(static_cast<uint32_t>(d.Left), static_cast<uint32_t>(d.Top) + y);
      for (uint32_t x = 0; x < width; ++x, out += 4) {
        const int index = line[x];
        if (index == transparent || index >= map->ColorCount) continue;
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red;
        out[1] = c.Green;
        out[2] = c.Blue;
        out[3] = 255;
      }
    }
    return img;
  }
}

}  // namespace orv::images::internal
