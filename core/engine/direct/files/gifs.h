// GIF search and GIF files through the relay.
//
// search_gifs needs an unlocked account: it holds the engine's session lock
// for the whole round trip (a token renewal and the repeat included), so
// the session it searches for cannot change under it. fetch_gif_media needs
// only the engine: media paths are public on the relay, fetched without a
// session token or any other authorization, so it works while the vault is
// locked and before any account exists.
//
// A refused query or path costs no relay traffic: the checks run before any
// request is built.
//
// Thread contract: both may be called from any thread, at once; media
// fetches take no engine lock.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/engine/hub/engine.h"
#include "core/relay/gif.h"

namespace orv::engine::files {

// kGifSearchLimit: the results asked for with every search.
inline constexpr uint32_t kGifSearchLimit = 20;
// kMaxGifQueryChars: the longest query, in Unicode scalar values, counted
// before trimming.
inline constexpr size_t kMaxGifQueryChars = 100;

// search_gifs sends the query to the relay as the user typed it (untrimmed)
// and answers every result in the relay's order. Invalid input "gif search"
// for a query that is empty once Unicode white space is trimmed from both
// ends, or longer than kMaxGifQueryChars; no account / vault locked without
// a session; the session's and the relay's failures otherwise (an
// Unauthorized refusal is repeated once with a fresh token).
EngineResult<std::vector<relay::GifResult>> search_gifs(Engine& engine, std::string_view query,
                                                        std::stop_token stop = {});

// gif_media_id is the media id of a relay media path: exactly
// "/api/gifs/media/" followed by 1 to 4,096 characters 0-9 or a-f. None for
// anything else (upper-case hex, a query part, a second "/").
std::optional<std::string_view> gif_media_id(std::string_view path);

// fetch_gif_media fetches the file behind a media path; invalid input "gif"
// (nothing sent) when the path is not one, the relay's failures otherwise.
EngineResult<Bytes> fetch_gif_media(Engine& engine, std::string_view path, std::stop_token stop = {});

}  // namespace orv::engine::files
