// Putting a checked package in place of the program file.
//
// Thread contract: a pure function of its arguments and the file system.
#pragma once

#include <string>

#include "core/base/result.h"
#include "core/fs/fs.h"
#include "desktop/updater/minisign.h"

namespace orv::desktop::updater {

// install_program replaces the file at `program` with the bytes of
// `package`, which must still hash to `expected` (the hash its signature was
// checked over: bytes that changed on disk since then are refused). The
// copy goes to a temporary sibling created exclusively with mode 0755,
// written, synced, closed, then renamed over `program`, and the folder is
// synced, so the program file is always either the old one whole or the new
// one whole. On failure the temporary file is removed and the old program
// is left as it was. `max_bytes` bounds what is read.
Result<void, std::string> install_program(fs::FileSystem& files, const std::string& package, const Prehash& expected,
                                          uint64_t max_bytes, const std::string& program);

}  // namespace orv::desktop::updater
