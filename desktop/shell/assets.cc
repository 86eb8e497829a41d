/*
 * Finds files in a fixed table, decompresses them where needed and builds the reply with its
 * content type and policy. serve_asset tries its candidate paths through AssetService::get, which
 * tells a missing entry (an empty optional) from a broken one (an error); only a missing one leads
 * on to the next candidate. Both stored forms are checked against the entry's length before their
 * bytes are handed out.
 */
#include "desktop/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace orv::desktop {

namespace {

// Lets unique_ptr release the decoder on every return path of decompress, the error returns
// included.
struct DecoderFree {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

Result<std::vector<uint8_t>, std::string> decompress(const AssetEntry& e) {
  std::unique_ptr<BrotliDecoderState, DecoderFree> dec(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!dec) {
    return Err("out of memory decompressing " + std::string(e.path));
  }
  // The length comes from the table the build wrote, so the output is
  // sized once instead of growing (and being copied) along the way.
  std::vector<uint8_t> out;
  out.reserve(e.length);
  std::array<uint8_t, kAssetChunk> buf{};
  size_t offset = 0;
  for (;;) {
    // Input goes in in chunks of the same size as the output, so neither
    // side ever holds more than one buffer of work.
    const size_t take = std::min(kAssetChunk, e.stored.size() - offset);
    size_t avail_in = take;
    const uint8_t* next_in = e.stored.data() + offset;
    BrotliDecoderResult r;
    // One input chunk can fill the output buffer many times. The output pointers are reset on each
    // pass, while `avail_in` and `next_in` carry on where the decoder stopped.
    do {
      size_t avail_out = buf.size();
      uint8_t* next_out = buf.data();
      r = BrotliDecoderDecompressStream(dec.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.insert(out.end(), buf.data(), next_out);
      // Tested after every buffer, so a stream that expands too far is stopped at most one buffer
      // past its length.
      if (out.size() > e.length) {
        return Err(std::string(e.path) + " decompresses past its length");
      }
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // `avail_in` is now what the decoder left unread, so after the stream's end `offset` stops
    // short of any trailing bytes and the check below sees them.
    offset += take - avail_in;
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are as much a fault as a short one.
      if (offset != e.stored.size() || out.size() != e.length) {
        return Err(std::string(e.path) + " does not decompress to its length");
      }
      return out;
    }
    // At this point the decoder wants more input. With none left the stream is truncated, and
    // without this test the loop would feed it empty chunks forever.
    if (r == BROTLI_DECODER_RESULT_ERROR || offset == e.stored.size()) {
      return Err(std::string(e.path) + " does not decompress");
    }
  }
}

bool ends_with(std::string_view s, std::string_view tail) {
  // The size test comes first because the subtraction would wrap around for a path shorter than
  // the tail.
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

Result<std::optional<std::vector<uint8_t>>, std::string> AssetService::get(std::string_view path) const {
  for (const AssetEntry& e : table_) {
    // The scan is linear and the first match wins, should a path occur twice.
    if (e.path == path) {
      if (!e.compressed) {
        if (e.stored.size() != e.length) {
          return Err(std::string(e.path) + " is not of its length");
        }
        return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(e.stored.begin(), e.stored.end()));
      }
      auto bytes = decompress(e);
      if (!bytes.has_value()) {
        return Err(bytes.error());
      }
      return std::optional<std::vector<uint8_t>>(std::move(bytes.value()));
    }
  }
  return std::optional<std::vector<uint8_t>>();
}

std::string_view mime_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view mime;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},  {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".woff2", "font/woff2"}, {".png", "image/png"},       {".svg", "image/svg+xml"},   {".json", "application/json"},
      {".ico", "image/x-icon"}, {".wasm", "application/wasm"},
  };
  for (const Kind& k : kKinds) {
    // The comparison is case-sensitive: "/a.PNG" gets the generic type at the end.
    if (ends_with(path, k.ext)) {
      return k.mime;
    }
  }
  return "application/octet-stream";
}

Result<AssetResponse, std::string> serve_asset(const AssetService& assets, std::string_view path) {
  std::string beneath(path);
  if (!ends_with(beneath, "/")) {
    beneath += "/";
  }
  beneath += "index.html";
  // "/docs" tries "/docs", "/docs/index.html" and "/index.html" in that order.
  const std::string candidates[] = {std::string(path), beneath, "/index.html"};
  for (const std::string& c : candidates) {
    auto found = assets.get(c);
    if (!found.has_value()) {
      return Err(found.error());
    }
    if (!found.value().has_value()) {
      continue;
    }
    AssetResponse r;
    r.path = c;
    // Typed by the entry that answered, not by the request: a missing "/x.js" that falls back to
    // the document is sent as text/html, with the policy.
    r.mime_type = std::string(mime_type_for(c));
    r.body = std::move(*found.value());
    if (r.mime_type == "text/html") {
      r.csp = std::string(kContentSecurityPolicy);
    }
    return r;
  }
  return Err(std::string("the page has no /index.html"));
}

}  // namespace orv::desktop
