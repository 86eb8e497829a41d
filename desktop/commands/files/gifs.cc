/*
 * Answers the page's GIF search and media requests through the engine. Both functions take the
 * current engine from the shared state, pass the state's stop token into one engine call and turn
 * an engine error into an AppError.
 */
#include "desktop/commands/files/gifs.h"

#include <utility>

#include "core/engine/direct/files/gifs.h"
#include "core/records/base64.h"

namespace orv::desktop::files {

Result<std::vector<dto::GifDto>, AppError> gif_search(const SharedState& state, std::string_view query) {
  EngineHandle engine = ORV_TRY(current_engine(*state));
  auto found = engine::files::search_gifs(*engine, query, state->commands_stop.get_token());
  if (!found) return Err(app_error_from_engine(found.error()));
  std::vector<dto::GifDto> out;
  out.reserve(found->size());
  // The loop variable is a non-const reference so that the strings can be moved out; found is not
  // read again.
  for (relay::GifResult& g : *found) {
    out.push_back(dto::GifDto{std::move(g.id), std::move(g.preview), std::move(g.media), g.width, g.height});
  }
  return out;
}

Result<std::string, AppError> gif_media(const SharedState& state, const dto::GifDto& gif, bool preview) {
  const std::string& path = preview ? gif.preview : gif.media;
  EngineHandle engine = ORV_TRY(current_engine(*state));
  auto media = engine::files::fetch_gif_media(*engine, path, state->commands_stop.get_token());
  if (!media) return Err(app_error_from_engine(media.error()));
  return records::base64_encode(*media);
}

}  // namespace orv::desktop::files
