#include "core/crypto/blake3.h"

#include <blake3.h>

#include <string>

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
  // The C API takes a NUL-terminated context; contexts are fixed strings.
  std::string ctx(context);
  blake3_hasher_init_derive_key(&h, ctx.c_str());
  blake3_hasher_update(&h, material.data(), material.size());
  blake3_hasher_finalize(&h, out.data(), out.size());
  secure_wipe(&h, sizeof h);
}

}  // namespace orv::crypto
