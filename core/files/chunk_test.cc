/*
 * Checks chunk sealing from two sides: against values computed by an independent tool, and by
 * round trips through the module's own opener. The helpers build fixed keys, blob ids and
 * plaintexts, so each run sees the same bytes. Table-driven tests then cover the size limits, the
 * refusal of altered input and the arithmetic for chunk counts and sealed sizes.
 */
#include "core/files/chunk.h"

#include <gtest/gtest.h>

#include <string>

#include "core/crypto/aead.h"

namespace orv::files {
namespace {

// The answers below come from Debian's b3sum, not from this code:
//   b3sum --derive-key "orvane/v1/blob-aead" over the file key 00 01 .. 1f
//   b3sum --keyed (key: the "orvane/v1/blob-nonce" derivation) over
//     a0 a1 .. af followed by 05 00 00 00 00 00 00 00
constexpr const char* kChunkKeyHex = "6155b6e293b72967f5d7cac9857f8585db1c64e0d937ee176ddac7caa0fd2809";
constexpr const char* kNonce5Hex = "9c7ea84930d3cdb91b18c750df85b14beee25de7d3e17423";

// Bytes 00 to 1f, the file key the hex constants were computed from; changing it invalidates them.
std::array<uint8_t, 32> counting_key() {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Bytes a0 to af, the blob id that went into kNonce5Hex.
BlobId counting_blob() {
  BlobId b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xa0 + i);
  return b;
}

// Yields 3, 10, 17 and so on, wrapping modulo 256: index 36 gives 255 and index 37 gives 6.
// Neighbouring bytes differ, so shifted data would show up in a comparison.
Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
  return out;
}

// Sealing and opening with the same module could agree on a shared mistake, so this test takes the
// key and nonce from outside and builds the associated data by hand.
TEST(BlobChunk, KnownAnswerFromIndependentTool) {
  const auto key = counting_key();
  const BlobId blob = counting_blob();
  EXPECT_EQ(hex_encode(blob_chunk_nonce(key, blob, 5)), kNonce5Hex);

  // A sealed chunk opens under the independently derived key, nonce and
  // associated data with libsodium's own XChaCha20-Poly1305.
  const Bytes plain = to_bytes("hello blob");
  auto sealed = seal_blob_chunk(key, blob, 5, true, plain);
  ASSERT_TRUE(sealed.has_value());
  const crypto::AeadKey chunk_key = crypto::AeadKey::from(*hex_decode(kChunkKeyHex));
  crypto::XNonce nonce{};
  const Bytes nonce_bytes = *hex_decode(kNonce5Hex);
  std::copy(nonce_bytes.begin(), nonce_bytes.end(), nonce.begin());
  Bytes aad(blob.begin(), blob.end());
  // Index 5 as eight little-endian bytes, then flag 1 for the last chunk; with the 16-byte blob id
  // this makes 25 bytes.
  const Bytes tail = {5, 0, 0, 0, 0, 0, 0, 0, 1};
  append(aad, tail);
  auto opened = crypto::xchacha20poly1305_open_sodium(chunk_key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.has_value());
  Bytes expect = plain;
  // The raw cipher does not strip the flag, so the 10 bytes of text come back as 11, ending in 1.
  expect.push_back(1);
  EXPECT_EQ(*opened, expect);
  EXPECT_EQ(hex_encode(blob_chunk_aad(blob, 5, true)), hex_encode(aad));
}

TEST(BlobChunk, SealedSizes) {
  const auto key = counting_key();
  const BlobId blob = counting_blob();
  struct Case {
    size_t plain;
    bool ok;
    const char* why;
  };
  const Case cases[] = {
      {0, true, "an empty file's one chunk"},
      {1, true, "one byte"},
      {kChunkPlaintextMax, true, "a full chunk seals to exactly 4 MiB"},
      {kChunkPlaintextMax + 1, false, "one byte over a chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Bytes plain = pattern(c.plain);
    auto sealed = seal_blob_chunk(key, blob, 0, true, plain);
    if (!c.ok) {
      ASSERT_FALSE(sealed.has_value());
      EXPECT_EQ(sealed.error(), ChunkError::kTooLarge);
      continue;
    }
    ASSERT_TRUE(sealed.has_value());
    // 17 is one flag byte plus the 16-byte tag, so a full chunk of 4,194,287 bytes seals to
    // 4,194,304.
    EXPECT_EQ(sealed->size(), c.plain + 17);
    EXPECT_LE(sealed->size(), kSealedChunkMax);
    // Sealing in the caller's frame gives the same bytes, whatever its
    // spare bytes held before.
    Bytes frame = plain;
    // The non-zero filler shows that the sealer writes the flag and tag itself and does not rely
    // on cleared spare bytes.
    frame.resize(c.plain + kBlobChunkOverheadBytes, 0xEE);
    ASSERT_TRUE(seal_blob_chunk_in_place(key, blob, 0, true, frame).has_value());
    EXPECT_EQ(frame, *sealed);
    auto opened = open_blob_chunk(key, blob, 0, true, *sealed);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), plain.begin(), plain.end()));
  }
}

// The sizes are an empty frame, one byte short of the overhead, and one plaintext byte too many.
// The last comparison checks that a refused frame keeps its contents.
TEST(BlobChunk, AFrameNeedsItsSpareBytes) {
  const auto key = counting_key();
  for (size_t size : {size_t{0}, kBlobChunkOverheadBytes - 1, kChunkPlaintextMax + kBlobChunkOverheadBytes + 1}) {
    SCOPED_TRACE(size);
    Bytes frame(size, 0xEE);
    auto r = seal_blob_chunk_in_place(key, counting_blob(), 0, true, frame);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ChunkError::kTooLarge);
    EXPECT_EQ(frame, Bytes(size, 0xEE));
  }
}

TEST(BlobChunk, OpeningRefusesEveryChange) {
  const auto key = counting_key();
  const BlobId blob = counting_blob();
  const Bytes plain = pattern(100);
  // 117 bytes: offsets 0 to 100 are ciphertext, including the encrypted flag, and 101 to 116 are
  // the tag. Each case below departs from this call in one argument only.
  const Bytes sealed = *seal_blob_chunk(key, blob, 3, false, plain);
  BlobId other_blob = blob;
  other_blob[15] ^= 1;
  auto other_key = key;
  other_key[0] ^= 1;
  auto flipped = [&](size_t at) {
    Bytes b = sealed;
    b[at] ^= 0x01;
    return b;
  };
  struct Case {
    std::array<uint8_t, 32> key;
    BlobId blob;
    uint64_t index;
    bool last;
    Bytes sealed;
    const char* why;
  };
  const Case cases[] = {
      {key, blob, 4, false, sealed, "another index"},
      {key, other_blob, 3, false, sealed, "another blob"},
      {key, blob, 3, true, sealed, "presented as last"},
      {other_key, blob, 3, false, sealed, "another file key"},
      {key, blob, 3, false, flipped(0), "first byte changed"},
      {key, blob, 3, false, flipped(50), "a middle byte changed"},
      {key, blob, 3, false, flipped(sealed.size() - 1), "the tag changed"},
      {key, blob, 3, false, Bytes(sealed.begin(), sealed.begin() + 15), "15 bytes"},
      {key, blob, 3, false, Bytes(), "nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto opened = open_blob_chunk(c.key, c.blob, c.index, c.last, c.sealed);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), ChunkError::kOpenFailed);
  }
  // The unchanged input must still open; otherwise the refusals above could come from a chunk that
  // was never valid.
  auto good = open_blob_chunk(key, blob, 3, false, sealed);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(Bytes(good->span().begin(), good->span().end()), plain);
}

// Equal inputs must give equal nonces, since the opener recomputes the nonce instead of reading it
// from the chunk.
TEST(BlobChunk, NonceIsStablePerIndex) {
  const auto key = counting_key();
  const BlobId blob = counting_blob();
  EXPECT_EQ(blob_chunk_nonce(key, blob, 0), blob_chunk_nonce(key, blob, 0));
  EXPECT_NE(blob_chunk_nonce(key, blob, 0), blob_chunk_nonce(key, blob, 1));
  BlobId other = blob;
  other[0] ^= 1;
  EXPECT_NE(blob_chunk_nonce(key, blob, 0), blob_chunk_nonce(key, other, 0));
}

TEST(BlobChunk, CountsAndSealedSizes) {
  struct Case {
    uint64_t size;
    uint64_t chunks;
    uint64_t sealed;
  };
  // The sealed size is the plain size plus 17 per chunk: 4,194,288 bytes need 2 chunks, so 34 more
  // bytes give 4,194,322. For 524,288,000 bytes, 126 chunks add 2,142. At UINT64_MAX the sum would
  // overflow, so the expected result stays at the maximum.
  const Case cases[] = {
      {0, 1, 17},
      {1, 1, 18},
      {4'194'287, 1, 4'194'304},
      {4'194'288, 2, 4'194'322},
      {8'388'574, 2, 8'388'608},
      {524'288'000, 126, 524'290'142},
      {UINT64_MAX, UINT64_MAX / 4'194'287 + 1, UINT64_MAX},  // saturates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(blob_chunk_count(c.size), c.chunks);
    EXPECT_EQ(blob_sealed_size(c.size), c.sealed);
  }
}

}  // namespace
}  // namespace orv::files
