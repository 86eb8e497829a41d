#include "desktop/commands/files/paths.h"

#include <array>
#include <utility>

#include "core/crypto/random.h"
#include "core/records/engine_error.h"
#include "desktop/json/utf8.h"

namespace orv::desktop::files {
namespace {

AppError invalid_path() { return app_error_from_engine(records::EngineError::invalid_input("path")); }

// valid_text replaces what is not UTF-8 by U+FFFD, one per maximal prefix.
std::string valid_text(std::string_view in) {
  std::string out;
  ByteView bytes = as_bytes(in);
  while (!bytes.empty()) {
    size_t n = json::utf8_sequence_length(bytes);
    if (n == 0) {
      json::append_utf8(out, 0xFFFD);
      bytes = bytes.subspan(json::utf8_maximal_prefix(bytes));
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data()), n);
    bytes = bytes.subspan(n);
  }
  return out;
}

// last_component splits the path at its file name: the folder part (with
// its separator) and the name, once trailing "/" and "." are dropped.
std::pair<std::string_view, std::string_view> last_component(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
    if (name == ".") {
      path = dir;
      if (path.empty()) return {dir, {}};
      continue;
    }
    return {dir, name};
  }
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kMediaTypes = {{
    {"md", "text/markdown"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"json", "application/json"},
    {"txt", "text/plain"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
}};
constexpr std::string_view kOctetStream = "application/octet-stream";

}  // namespace

Result<std::string, AppError> absolute_path_arg(std::string_view text) {
  if (text.empty() || text.front() != '/') return Err(invalid_path());
  return std::string(text);
}

Result<std::string, AppError> file_name_arg(std::string_view path) {
  const std::string_view name = last_component(path).second;
  if (name.empty() || name == "..") return Err(invalid_path());
  return valid_text(name);
}

Result<std::string, AppError> temp_download_path(std::string_view target) {
  std::string name = ORV_TRY(file_name_arg(target));
  // The temporary name adds kTempNameExtraBytes to the target's; a longer
  // target name is cut, at a character boundary, so that the temporary one
  // stays within the file systems' 255-byte name limit.
  if (name.size() > kMaxTempNameStemBytes) {
    size_t cut = kMaxTempNameStemBytes;
    while (cut > 0 && (static_cast<uint8_t>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  auto random = crypto::random_array<16>();
  if (!random) return Err(app_error_from_engine(records::EngineError::crypto()));
  const std::string_view dir = last_component(target).first;
  return std::string(dir) + "." + name + "." + hex_encode(*random) + ".part";
}

std::string_view mime_for_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // No dot, or only a leading one (a hidden name such as ".bashrc"): no
  // extension. ".." has none either.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return kOctetStream;
  const std::string_view ext = name.substr(dot + 1);
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : kMediaTypes) {
    if (e == lower) return type;
  }
  return kOctetStream;
}

}  // namespace orv::desktop::files
