// DeriveKeyHasher: BLAKE3 in derive-key mode fed in parts, so the parts of a
// head or an id are never copied into one buffer first.
#pragma once

#include <blake3.h>

#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace orv::servers::internal {

class DeriveKeyHasher {
 public:
  explicit DeriveKeyHasher(std::string_view context) {
    // The C API takes the context NUL-terminated; ours are fixed literals.
    const std::string c(context);
    blake3_hasher_init_derive_key(&h_, c.c_str());
  }
  void update(ByteView bytes) { blake3_hasher_update(&h_, bytes.data(), bytes.size()); }
  void update_byte(uint8_t b) { blake3_hasher_update(&h_, &b, 1); }
  void finalize(std::span<uint8_t> out) { blake3_hasher_finalize(&h_, out.data(), out.size()); }

 private:
  blake3_hasher h_;
};

}  // namespace orv::servers::internal
