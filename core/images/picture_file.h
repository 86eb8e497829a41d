// Reading a picture file the user picked, bounded before any work.
#pragma once

#include <cstddef>
#include <string>

#include "core/base/bytes.h"
#include "core/images/image.h"

namespace orv::images {

// read_picture_file reads the regular file at path (a link is followed to
// its target), reading at most max_bytes + 1 bytes. The open never waits:
// a pipe or a device at the path is refused as kNotRegularFile without a
// byte read. Failures to open, inspect or read are kIo with the errno (a
// folder is kIo with EISDIR, as reading one would say); a file whose size
// is over max_bytes, or which grew past it while being read, is
// kFileTooLarge. Blocks the calling thread on disk I/O; any thread may call.
ImageResult<Bytes> read_picture_file(const std::string& path, size_t max_bytes);

}  // namespace orv::images
