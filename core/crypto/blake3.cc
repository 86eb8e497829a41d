#include "core/crypto/blake3.h"

#include <blake3.h>


namespace orv::crypto {

Blake3Digest blake3(ByteView data) {
  Blake3Digest d{};
  blake3(data, d);
  return d;
}

void blake3(ByteView data, std::span<uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

Blake3Digest blake3_keyed(std::span<const uint8_t, 32> key, ByteView data) {
  Blake3Digest d{};
  blake3_keyed(key, data, d);
  return d;
}

void blake3_keyed(std::span<const uint8_t, 32> key, ByteView data, std::span<uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  secure_wipe(&h, sizeof h);
}

SecretArray<32> blake3_derive_key(std::string_view context, ByteView material) {
  SecretArray<32> out;
  blake3_derive_key(context, material, out.span());
  return out;
}

void blake3_derive_key(std::string_view context, ByteView material, std::span<uint8_t> out) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  secure_wipe(&h, sizeof h);
}

namespace {

// The domain flags that BLAKE3 puts on every compression of a derive-key
// context and of derive-key material (DERIVE_KEY_CONTEXT, DERIVE_KEY_MATERIAL).
constexpr uint8_t kDeriveKeyContext = 1 << 5;
constexpr uint8_t kDeriveKeyMaterial = 1 << 6;

// start_material sets up a hasher for the material of a derivation whose
// context key is known: the keyed mode's start under that key, with the
// material flag in place of the keyed-hash one, which is exactly the state
// the derive-key start leaves after hashing the context. The C API has no
// call for this step, so the flag is set on the chunk state it exposes (the
// C code's own start sets that one field and nothing else from the flags);
// the published vectors pin the result.
void start_material(blake3_hasher& h, const std::array<uint8_t, 32>& context_key) {
  blake3_hasher_init_keyed(&h, context_key.data());
  h.chunk.flags = kDeriveKeyMaterial;
}

}  // namespace

Blake3Deriver::Blake3Deriver(std::string_view context) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  h.chunk.flags = kDeriveKeyContext;
  blake3_hasher_update(&h, context.data(), context.size());
  blake3_hasher_finalize(&h, context_key_.data(), context_key_.size());
}

void Blake3Deriver::derive(ByteView material, std::span<uint8_t> out) const {
  blake3_hasher h;
  start_material(h, context_key_);
  blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  secure_wipe(&h, sizeof h);
}

void Blake3Deriver::derive_public(ByteView material, std::span<uint8_t> out) const {
  blake3_hasher h;
  start_material(h, context_key_);
  blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
}

}  // namespace orv::crypto
