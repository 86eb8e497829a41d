// Opening many XChaCha20-Poly1305 texts under one key together (a room's
// stored rows): the same bytes as xchacha20poly1305_open_to, text by text,
// with the rounds of short texts shared where the processor allows.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "core/crypto/aead.h"

namespace orv::crypto {

// OpenJob is one text for xchacha20poly1305_open_many: its nonce, associated
// data and ciphertext || tag, and where its plaintext goes (at least
// ciphertext.size() - 16 bytes). The views do not own what they name.
struct OpenJob {
  const XNonce* nonce = nullptr;
  ByteView aad;
  ByteView ciphertext;
  std::span<uint8_t> out;
};
// kOpenManyLanes is how many short texts xchacha20poly1305_open_many opens
// together where the processor has 512-bit vectors; a short text is 1 to
// kOpenManyShortMax bytes.
inline constexpr size_t kOpenManyLanes = 16;
inline constexpr size_t kOpenManyShortMax = 448;
// opens_in_lanes is true when xchacha20poly1305_open_many shares the rounds
// of short texts on this processor; when false it opens them one by one,
// so a caller gains nothing by gathering texts for it.
bool opens_in_lanes();
// xchacha20poly1305_open_many opens every job under one key as
// xchacha20poly1305_open_to would, and sets opened[i] to job i's plaintext
// length, or to nullopt when it does not open (its `out` then holds no
// plaintext); opened must be as long as jobs. Short texts share their HChaCha20 and ChaCha20 rounds, up to
// kOpenManyLanes of them at once, where the processor has AVX-512F; the
// bytes are the same either way. Any thread.
void xchacha20poly1305_open_many(const AeadKey& key, std::span<const OpenJob> jobs,
                                 std::span<std::optional<size_t>> opened);

}  // namespace orv::crypto
