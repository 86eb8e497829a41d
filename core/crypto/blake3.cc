#include "core/crypto/blake3.h"

#include <blake3.h>

#include <cstring>

// The one compression of the BLAKE3 C sources, which blake3.h does not
// declare: it is the function every hasher call ends in, and the version
// built here is the one the Debian package installs, so a rename fails the
// link instead of changing a hash.
extern "C" void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[BLAKE3_BLOCK_LEN],
                                         uint8_t block_len, uint64_t counter, uint8_t flags);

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

namespace {

// BLAKE3's domain flags for the one block of a one-block keyed hash.
constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kRoot = 1 << 3;
constexpr uint8_t kKeyedHash = 1 << 4;

// keyed_one_block is blake3_keyed for data of at most one block and at most
// 32 bytes of output: such a hash is one compression of the key's words
// over the zero-padded block, flagged as both ends of the first chunk and
// as the root, and its output is the first bytes of the resulting words.
// A store computes one of these per row it reads; the hasher's set-up, its
// finalize and the wipe of its 1.9 KB cost more than the compression.
void keyed_one_block(std::span<const uint8_t, 32> key, ByteView data, std::span<uint8_t> out) {
  uint32_t cv[8];
  for (size_t i = 0; i < 8; ++i) {
    cv[i] = static_cast<uint32_t>(key[4 * i]) | static_cast<uint32_t>(key[4 * i + 1]) << 8 |
            static_cast<uint32_t>(key[4 * i + 2]) << 16 |
            static_cast<uint32_t>(key[4 * i + 3]) << 24;
  }
  uint8_t block[BLAKE3_BLOCK_LEN] = {};
  if (!data.empty()) std::memcpy(block, data.data(), data.size());
  blake3_compress_in_place(cv, block, static_cast<uint8_t>(data.size()), 0,
                           kChunkStart | kChunkEnd | kRoot | kKeyedHash);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(cv[i / 4] >> (8 * (i % 4)));
  secure_wipe(block, sizeof block);
  secure_wipe(cv, sizeof cv);
}

}  // namespace

void blake3_keyed(std::span<const uint8_t, 32> key, ByteView data, std::span<uint8_t> out) {
  if (data.size() <= BLAKE3_BLOCK_LEN && out.size() <= BLAKE3_OUT_LEN) {
    keyed_one_block(key, data, out);
    return;
  }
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
