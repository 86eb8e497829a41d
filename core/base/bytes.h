// Byte strings and their lower-case hex form.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

using Bytes = std::vector<uint8_t>;
// ByteView is a non-owning view; the bytes must outlive it.
using ByteView = std::span<const uint8_t>;

inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// hex_encode writes lower-case hex, two characters a byte.
std::string hex_encode(ByteView bytes);
// hex_decode reads hex of either case; nullopt for an odd length or a
// character outside 0-9, a-f, A-F.
std::optional<Bytes> hex_decode(std::string_view text);

// append adds bytes to the end of out.
inline void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace orv
