// BLAKE3: plain hash, keyed hash and key derivation, with any output length.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/secret.h"

namespace orv::crypto {

using Blake3Digest = std::array<uint8_t, 32>;

Blake3Digest blake3(ByteView data);
void blake3(ByteView data, std::span<uint8_t> out);
Blake3Digest blake3_keyed(std::span<const uint8_t, 32> key, ByteView data);
void blake3_keyed(std::span<const uint8_t, 32> key, ByteView data, std::span<uint8_t> out);
// blake3_derive_key is BLAKE3's derive-key mode: context is a fixed,
// application-chosen string; material is the input key.
SecretArray<32> blake3_derive_key(std::string_view context, ByteView material);
void blake3_derive_key(std::string_view context, ByteView material, std::span<uint8_t> out);

}  // namespace orv::crypto
