// The path and name rules the file transfer commands share: the page's
// `path` argument as an absolute path, a path's file name, the temporary
// sibling a download is written to, and the media type recipients are told
// from a name's extension.
//
// Paths are the platform's (POSIX) and are taken from the page's text
// unchanged: nothing is normalised, so the text a dialog answered is the
// text that is opened.
//
// Pure functions apart from the random source; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/error/error.h"

namespace orv::desktop::files {

// absolute_path_arg accepts the text as a path when it begins with "/";
// anything else (a bare name, "", "./x") is invalid_input "path".
Result<std::string, AppError> absolute_path_arg(std::string_view text);

// file_name_arg is the path's last component after trailing "/" and "."
// components are dropped; a path ending in "..", or made only of "/", has
// none and is invalid_input "path". Bytes that are not UTF-8 become U+FFFD.
Result<std::string, AppError> file_name_arg(std::string_view path);

// kTempNameExtraBytes: what the temporary name adds to the target's name
// ("." + "." + 32 hex digits + ".part"); kMaxTempNameStemBytes: the most of
// the target's name kept in it, so that it fits a 255-byte name.
inline constexpr size_t kTempNameExtraBytes = 39;
inline constexpr size_t kMaxTempNameStemBytes = 255 - kTempNameExtraBytes;

// temp_download_path is the hidden sibling a download to `target` is
// written to before it takes the target's place: "." + name + "." + 32
// random hex digits + ".part" in the target's folder, where a name over
// kMaxTempNameStemBytes bytes is cut to at most that many at a UTF-8
// character boundary. Fails as file_name_arg does, or with crypto when the
// random source fails.
Result<std::string, AppError> temp_download_path(std::string_view target);

// mime_for_extension is the media type of the name's last extension,
// matched without regard to ASCII case; "application/octet-stream" for
// none, an unknown one, or one after a leading dot only (".bashrc").
std::string_view mime_for_extension(std::string_view name);

}  // namespace orv::desktop::files
