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

// Blake3Deriver is derive-key mode with its context hashed once. The first
// step of every derivation hashes the context string into a key, which
// depends on the context alone; a caller that derives many values under one
// context (an id per message) keeps one deriver and skips that step. The
// context key is as public as the context string it comes from.
//
// Immutable after construction; any thread may call it concurrently.
class Blake3Deriver {
 public:
  explicit Blake3Deriver(std::string_view context);

  // derive equals blake3_derive_key(context, material, out), and like it
  // wipes the hasher's working state afterwards.
  void derive(ByteView material, std::span<uint8_t> out) const;
  // derive_public is derive without that wipe, for material and output that
  // anyone may know (ids computed from public stamps). Wiping the hasher
  // costs more than hashing a short input, and protects nothing there.
  void derive_public(ByteView material, std::span<uint8_t> out) const;

 private:
  std::array<uint8_t, 32> context_key_{};
};

}  // namespace orv::crypto
