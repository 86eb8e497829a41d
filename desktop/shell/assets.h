// The page's files, stored in the executable (Brotli-compressed, but for
// those the first screen waits for and those Brotli cannot shrink), and
// the lookups the web view's scheme answers from.
//
// Thread contract: the table is constant and AssetService keeps no state
// of its own, so every function here may be called from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace orv::desktop {

// AssetEntry: one file, `path` from the page's root ("/index.html"),
// `stored` its Brotli stream and `length` its size once decompressed, or,
// when `compressed` is false, `stored` the file's own bytes (and `length`
// their count). The views point into static data and own nothing.
struct AssetEntry {
  std::string_view path;
  std::span<const uint8_t> stored;
  size_t length = 0;
  bool compressed = true;
};

// The policy every HTML document is sent with. The shell puts no inline
// script into its documents (its bridge is a user script), so the policy
// needs no script hashes and is this text alone.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self'; connect-src ipc: http://ipc.localhost; "
    "font-src 'self'";

// The buffer size of every decompression step.
inline constexpr size_t kAssetChunk = 4096;

// AssetService: exact-match lookups over a table of entries. It does not
// own the table, which must outlive it (the generated tables are static).
class AssetService {
 public:
  explicit AssetService(std::span<const AssetEntry> table) : table_(table) {}

  // prepare does nothing: the table needs no set-up.
  void prepare() const {}

  // get answers the file's bytes, none when no entry has exactly this path,
  // or an error naming the path when the stored stream does not decompress
  // to the entry's length (or an entry stored as it is does not hold that
  // many bytes).
  Result<std::optional<std::vector<uint8_t>>, std::string> get(std::string_view path) const;

  // iterate answers every entry in table order.
  std::span<const AssetEntry> iterate() const { return table_; }

 private:
  std::span<const AssetEntry> table_;
};

// AssetResponse: what the scheme sends for a request.
struct AssetResponse {
  std::string path;  // the entry that answered
  std::string mime_type;
  std::vector<uint8_t> body;
  // csp: the policy header, present on HTML documents only.
  std::optional<std::string> csp;
};

// serve_asset answers a request path: the entry with that path, else the
// path's "index.html" beneath it, else "/index.html". An entry that does
// not decompress is an error, not a reason to fall back: the page would
// otherwise be handed a document where it asked for a script. No
// "/index.html" either is an error too.
Result<AssetResponse, std::string> serve_asset(const AssetService& assets, std::string_view path);

// mime_type_for names the content type by the file name's extension.
std::string_view mime_type_for(std::string_view path);

// The generated tables: the page's build output, and the window icons.
std::span<const AssetEntry> PageAssets();
std::span<const AssetEntry> IconAssets();

}  // namespace orv::desktop
