// GIF search: the reply reader, the query writer and the media-id rule.
//
// The search reply is the relay's only JSON reply. It is read strictly:
//   {"results": [GifResult...], ...}  or  [[GifResult...]]
//   GifResult: {"id": s, "preview": s, "media": s, "width": n, "height": n, ...}
//              or [id, preview, media, width, height]
// Each named member exactly once; unknown members are checked for form and
// skipped; width and height are integers 0..4294967295 (no sign, fraction or
// exponent); only JSON white space may follow the value. The reader keeps no
// recursion: deep nesting costs a counter, never stack.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::relay {

struct GifResult {
  std::string id;
  std::string preview;
  std::string media;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const GifResult&) const = default;
};

// decode_gif_results reads a whole search reply; nullopt on any departure
// from the form above (the reason is not kept).
std::optional<std::vector<GifResult>> decode_gif_results(ByteView body);

// form_urlencode appends one name or value in application/x-www-form-urlencoded
// form: ASCII letters, digits and "*-._" stay, space is "+", every other byte
// is "%" and two upper-case hex digits.
void form_urlencode(std::string_view text, std::string& out);

// gif_search_query is "q=<query>&limit=<decimal>".
std::string gif_search_query(std::string_view query, uint32_t limit);

// check_gif_media_id: 1 to 4096 bytes, each 0-9 or a-f.
bool check_gif_media_id(std::string_view id);

inline constexpr std::string_view kGifMediaPrefix = "/api/gifs/media/";

}  // namespace orv::relay
