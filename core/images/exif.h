// A small EXIF reader that finds one thing: the orientation tag (0x0112) of
// the first image file directory.
//
// Pictures are outside input, so every offset is checked against the bytes in
// hand and nothing is allocated; a reader that meets anything it does not
// understand answers kUpright, the orientation of a picture without EXIF.
#pragma once

#include "core/base/bytes.h"
#include "core/images/image.h"

namespace orv::images {

// tiff_orientation reads the orientation from a TIFF-structured EXIF block
// ("II*\0" or "MM\0*", the IFD0 offset, then the directory). A missing tag,
// a value outside 1 to 8 or a block that breaks off gives kUpright.
Orientation tiff_orientation(ByteView tiff);

// jpeg_exif_orientation reads the first APP1 segment that starts with
// "Exif\0\0", as the JPEG decoder finds it among the markers before the first
// scan; a header the decoder refuses gives kUpright.
Orientation jpeg_exif_orientation(ByteView jpeg);

// png_exif_orientation reads the eXIf chunk, if one comes before the image
// data.
Orientation png_exif_orientation(ByteView png);

// webp_exif_orientation reads the "EXIF" chunk of an extended WebP file.
Orientation webp_exif_orientation(ByteView webp);

}  // namespace orv::images
