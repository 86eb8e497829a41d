/*
 * Seals and opens single file chunks, deriving the key, nonce and associated data again on each
 * call. seal_blob_chunk only prepares a buffer and leaves the cipher work to
 * seal_blob_chunk_in_place. open_blob_chunk rebuilds the same nonce and associated data, so a
 * different blob, index or flag makes authentication fail. No state is kept between calls, so the
 * caller must supply the same index and flag on both sides.
 */
#include "core/files/chunk.h"

#include <cstring>
#include <string_view>

#include "core/crypto/aead.h"
#include "core/crypto/blake3.h"

namespace orv::files {
namespace {

constexpr std::string_view kChunkKeyContext = "orvane/v1/blob-aead";
constexpr std::string_view kNonceKeyContext = "orvane/v1/blob-nonce";

// Shifting gives little-endian bytes on any host: 258 becomes 02 01 00 00 00 00 00 00.
void put_le64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

crypto::AeadKey chunk_key(FileKeyView file_key) {
  return crypto::blake3_derive_key(kChunkKeyContext, file_key);
}

}  // namespace

ChunkNonce blob_chunk_nonce(FileKeyView file_key, const BlobId& blob, uint64_t index) {
  SecretArray<32> nonce_key = crypto::blake3_derive_key(kNonceKeyContext, file_key);
  std::array<uint8_t, 24> message{};
  std::memcpy(message.data(), blob.data(), blob.size());
  put_le64(message.data() + 16, index);
  const crypto::Blake3Digest digest = crypto::blake3_keyed(nonce_key.span(), message);
  ChunkNonce nonce{};
  std::memcpy(nonce.data(), digest.data(), nonce.size());
  return nonce;
}

ChunkAad blob_chunk_aad(const BlobId& blob, uint64_t index, bool last) {
  ChunkAad aad{};
  std::memcpy(aad.data(), blob.data(), blob.size());
  put_le64(aad.data() + 16, index);
  aad[24] = last ? 1 : 0;
  return aad;
}

Result<Bytes, ChunkError> seal_blob_chunk(FileKeyView file_key, const BlobId& blob, uint64_t index, bool last,
                                          ByteView plaintext) {
  if (plaintext.size() > kChunkPlaintextMax) return Err(ChunkError::kTooLarge);
  Bytes sealed(plaintext.size() + kBlobChunkOverheadBytes);
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!plaintext.empty()) std::memcpy(sealed.data(), plaintext.data(), plaintext.size());
  if (auto done = seal_blob_chunk_in_place(file_key, blob, index, last, sealed); !done) {
    // The buffer may still hold the copied plaintext, so it is wiped before it is freed.
    secure_wipe(sealed);
    return Err(done.error());
  }
  return sealed;
}

Result<void, ChunkError> seal_blob_chunk_in_place(FileKeyView file_key, const BlobId& blob, uint64_t index, bool last,
                                                  std::span<uint8_t> frame) {
  if (frame.size() < kBlobChunkOverheadBytes || frame.size() - kBlobChunkOverheadBytes > kChunkPlaintextMax) {
    return Err(ChunkError::kTooLarge);
  }
  // Plaintext plus flag, without the tag: a 117-byte frame gives 101 bytes here, with the flag at
  // offset 100.
  const std::span<uint8_t> framed = frame.first(frame.size() - kBlobChunkTagBytes);
  framed.back() = last ? 1 : 0;
  const ChunkNonce nonce = blob_chunk_nonce(file_key, blob, index);
  const crypto::AeadKey key = chunk_key(file_key);
  const ChunkAad aad = blob_chunk_aad(blob, index, last);
  // Input and output start at the same address, so the ciphertext overwrites the plaintext.
  auto sealed = crypto::xchacha20poly1305_seal_to(key, nonce, aad, framed, frame);
  if (!sealed || *sealed != frame.size()) return Err(ChunkError::kSealFailed);
  return Ok();
}

Result<SecretBuffer, ChunkError> open_blob_chunk(FileKeyView file_key, const BlobId& blob, uint64_t index,
                                                 bool last, ByteView sealed) {
  const ChunkNonce nonce = blob_chunk_nonce(file_key, blob, index);
  const ChunkAad aad = blob_chunk_aad(blob, index, last);
  // The lambda limits the chunk key's lifetime to the open call itself.
  auto opened = [&] {
    const crypto::AeadKey key = chunk_key(file_key);
    return crypto::xchacha20poly1305_open(key, nonce, aad, sealed);
  }();
  if (!opened) return Err(ChunkError::kOpenFailed);
  Bytes framed = std::move(opened).value();
  const bool flag_ok = !framed.empty() && framed.back() == (last ? 1 : 0);
  SecretBuffer plain;
  if (flag_ok) plain = SecretBuffer(ByteView(framed.data(), framed.size() - 1));
  // Runs on both outcomes, after the plaintext has been copied out and before either return.
  secure_wipe(framed.data(), framed.size());
  if (!flag_ok) return Err(ChunkError::kOpenFailed);
  return plain;
}

}  // namespace orv::files
