/*
 * Both calls check their argument locally first, and a relay failure leaves as an EngineError by
 * way of engine_error_from_relay. The search runs inside with_token_retry, which hands its lambda
 * the token to send. The media fetch calls the relay directly with the id that gif_media_id cut
 * out of the path.
 */
#include "core/engine/direct/files/gifs.h"

#include "core/records/names.h"

namespace orv::engine::files {
namespace {

constexpr size_t kMaxGifMediaIdChars = 4096;

}  // namespace

EngineResult<std::vector<relay::GifResult>> search_gifs(Engine& engine, std::string_view query,
                                                        std::stop_token stop) {
  if (records::trim_white_space(query).empty()) return Err(EngineError::invalid_input("gif search"));
  if (records::count_scalars(query) > kMaxGifQueryChars) return Err(EngineError::invalid_input("gif search"));
  SessionGuard guard = engine.lock_session();
  // The guard must outlive session and id, which point into the state it protects.
  UnlockedSession* session = ORV_TRY(engine.unlocked_session(guard));
  identity::IdentityContext& id = session->identity();
  auto found = with_token_retry(engine.session_cache(), stop, id.keys, id.device_id, [&](relay::KeyRef token) {
    return engine.relay().get_gif_search(stop, token, query, kGifSearchLimit);
  });
  if (!found) return Err(engine_error_from_relay(found.error()));
  return std::move(found).value();
}

std::optional<std::string_view> gif_media_id(std::string_view path) {
  const size_t prefix = relay::kGifMediaPrefix.size();
  // With the 16-character prefix, lengths 17 to 4,112 pass; the bare prefix is refused here.
  if (path.size() <= prefix || path.size() > prefix + kMaxGifMediaIdChars) return std::nullopt;
  if (path.substr(0, prefix) != relay::kGifMediaPrefix) return std::nullopt;
  const std::string_view id = path.substr(prefix);
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  // The id is a view into the caller's path and is valid no longer than that text.
  return id;
}

EngineResult<Bytes> fetch_gif_media(Engine& engine, std::string_view path, std::stop_token stop) {
  const std::optional<std::string_view> id = gif_media_id(path);
  if (!id) return Err(EngineError::invalid_input("gif"));
  auto media = engine.relay().get_gif_media(stop, *id);
  if (!media) return Err(engine_error_from_relay(media.error()));
  return std::move(media).value();
}

}  // namespace orv::engine::files
