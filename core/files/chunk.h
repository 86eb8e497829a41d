// Blob chunks: how one piece of an attached file is sealed for the relay.
//
// A file travels as a run of independently sealed chunks under one 16-byte
// blob id. Chunk i carries plaintext bytes [i * kChunkPlaintextMax,
// min(size, (i + 1) * kChunkPlaintextMax)); every chunk but the last is full,
// and an empty file is one empty chunk.
//
// Sealed chunk, as the relay stores it (raw bytes, no version, no length):
//   offset 0      n + 1 bytes  XChaCha20-Poly1305 ciphertext of the n
//                              plaintext bytes followed by the flag byte
//   offset n + 1  16 bytes     Poly1305 tag
// Associated data (25 bytes): blob id [16] | index u64 LE | flag u8, where
// the flag is 1 on the blob's last chunk and 0 on every other.
// Keys, both derived again for every chunk and wiped right after use:
//   chunk key = BLAKE3 derive_key("orvane/v1/blob-aead", file key)
//   nonce key = BLAKE3 derive_key("orvane/v1/blob-nonce", file key)
//   nonce     = first 24 bytes of BLAKE3 keyed(nonce key, blob id | index LE8)
// The nonce is deterministic per (file key, blob id, index); it never
// repeats because every upload draws a fresh file key.
//
// Callers decide `last` from the chunk count (blob_chunk_count), never from
// the data: the sealer passes index n - 1 as last, and the opener expects
// the flag exactly there.
//
// Thread contract: pure functions; any thread, at once.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/base/blob_limits.h"
#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"

namespace orv::files {

using BlobId = std::array<uint8_t, 16>;
using FileKeyView = std::span<const uint8_t, 32>;
using ChunkNonce = std::array<uint8_t, 24>;
using ChunkAad = std::array<uint8_t, 25>;

enum class ChunkError : uint8_t {
  kTooLarge,      // more plaintext than one chunk carries
  kSealFailed,    // the cipher reported an error
  kOpenFailed,    // short input, bad tag, or a flag other than the expected one
};

// blob_chunk_nonce derives chunk `index`'s nonce; never fails.
ChunkNonce blob_chunk_nonce(FileKeyView file_key, const BlobId& blob, uint64_t index);
// blob_chunk_aad is the associated data binding a chunk to its blob,
// position and flag; never fails.
ChunkAad blob_chunk_aad(const BlobId& blob, uint64_t index, bool last);

// seal_blob_chunk_in_place seals chunk `index` in the caller's `frame`: its
// plaintext followed by kBlobChunkOverheadBytes spare bytes, for the flag
// byte this function sets and the tag. The frame then holds the sealed
// chunk, all of it, so neither a copy of the plaintext nor a second buffer
// is made, and the plaintext does not outlive the call. kTooLarge when the
// frame is shorter than its spare bytes or its plaintext is longer than
// kChunkPlaintextMax; the frame is then untouched.
Result<void, ChunkError> seal_blob_chunk_in_place(FileKeyView file_key, const BlobId& blob, uint64_t index, bool last,
                                                  std::span<uint8_t> frame);

// seal_blob_chunk seals `plaintext` (at most kChunkPlaintextMax bytes) as
// chunk `index`; the result is plaintext.size() + 17 bytes. kTooLarge for a
// longer plaintext; nothing partial is returned on failure. The plaintext
// is copied into the result and sealed there, so no copy of it is left.
Result<Bytes, ChunkError> seal_blob_chunk(FileKeyView file_key, const BlobId& blob, uint64_t index, bool last,
                                          ByteView plaintext);

// open_blob_chunk opens chunk `index`, expecting the flag `last`; the
// plaintext comes back in wiped storage. Every failure is kOpenFailed, and
// whatever was decrypted is wiped first.
Result<SecretBuffer, ChunkError> open_blob_chunk(FileKeyView file_key, const BlobId& blob, uint64_t index,
                                                 bool last, ByteView sealed);

}  // namespace orv::files
