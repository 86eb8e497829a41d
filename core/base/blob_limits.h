// The sizes of encrypted file blobs that the sealing code, the relay client
// and the test relay must agree on: how much plaintext one chunk carries,
// how large a sealed chunk gets, the largest file an upload takes and the
// largest sealed blob a relay is asked to hold.
//
// Plain constants; any thread may read them.
#pragma once

#include <cstdint>

namespace orv {

// kBlobChunkTagBytes: the Poly1305 tag every sealed chunk ends with.
inline constexpr uint64_t kBlobChunkTagBytes = 16;
// kBlobChunkOverheadBytes: what sealing adds to a chunk's plaintext, the
// last-chunk flag byte and the tag.
inline constexpr uint64_t kBlobChunkOverheadBytes = 1 + kBlobChunkTagBytes;
// kSealedChunkMax: the largest sealed chunk, exactly 4 MiB, so that one
// chunk in flight bounds the memory of both sides.
inline constexpr uint64_t kSealedChunkMax = 4u << 20;
// kChunkPlaintextMax: the most plaintext bytes one chunk carries.
inline constexpr uint64_t kChunkPlaintextMax = kSealedChunkMax - kBlobChunkOverheadBytes;
// kUploadMaxBytes: the largest file an upload takes (500 MiB; exactly this
// size is accepted).
inline constexpr uint64_t kUploadMaxBytes = 524'288'000;

// blob_chunk_count is how many chunks a file of `size` bytes is sealed as:
// at least one, so that an empty file is one empty chunk.
constexpr uint64_t blob_chunk_count(uint64_t size) {
  return size == 0 ? 1 : size / kChunkPlaintextMax + (size % kChunkPlaintextMax != 0 ? 1 : 0);
}

// blob_sealed_size is the relay's whole blob for a file of `size` bytes:
// the plaintext and each chunk's overhead, the largest u64 on overflow.
constexpr uint64_t blob_sealed_size(uint64_t size) {
  const uint64_t chunks = blob_chunk_count(size);
  if (chunks > UINT64_MAX / kBlobChunkOverheadBytes) return UINT64_MAX;
  const uint64_t overhead = chunks * kBlobChunkOverheadBytes;
  return size > UINT64_MAX - overhead ? UINT64_MAX : size + overhead;
}

// kSealedBlobMax: the largest blob the relay holds, the sealed size of the
// largest upload.
inline constexpr uint64_t kSealedBlobMax = blob_sealed_size(kUploadMaxBytes);

static_assert(kChunkPlaintextMax == 4'194'287, "a full chunk seals to exactly 4 MiB");
static_assert(kSealedBlobMax == 524'290'142, "126 chunks of overhead over the largest upload");

}  // namespace orv
