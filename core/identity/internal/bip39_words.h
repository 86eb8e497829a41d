// The BIP-39 English word list, generated at build time from the published
// list. The words are in ascending byte order, which lookups rely on.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace orv::identity::internal {

inline constexpr size_t kBip39WordCount = 2048;

extern const std::array<std::string_view, kBip39WordCount> kBip39English;

}  // namespace orv::identity::internal
