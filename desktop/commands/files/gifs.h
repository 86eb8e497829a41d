// The GIF picker's page commands. gif_search answers every result of the
// relay's search, in the relay's order; gif_media answers the file behind
// one of a GifDto's two relay paths (`preview` picks which) as padded
// standard Base64, refusing anything that is not a relay media path.
// gif_media needs only a configured engine: it works while the vault is
// locked.
//
// Thread contract: any thread, at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/dto/content.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop::files {

Result<std::vector<dto::GifDto>, AppError> gif_search(const SharedState& state, std::string_view query);

Result<std::string, AppError> gif_media(const SharedState& state, const dto::GifDto& gif, bool preview);

}  // namespace orv::desktop::files
