// Link frames, the plaintexts of the transport messages after the handshake,
// and the chunking of the bundle the existing device hands over.
//
// Frame layout (the first byte is the tag):
//   chunk   0x01, index (u8), total (u8), then the chunk's bytes
//   proofs  0x02, then the proofs payload
//   done    0x03 (exactly one byte)
//   failed  0x04 (exactly one byte)
//
// Frames and chunks carry identity seeds, so every buffer that holds them is
// a fixed-size wiped SecretBuffer. Pure functions; LinkChunkAssembly belongs
// to the one task that runs the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/linking/link_error.h"

namespace orv::linking {

inline constexpr size_t kLinkChunkBytes = 16'000;
inline constexpr size_t kMaxLinkBundleBytes = 80'000;
inline constexpr uint8_t kMaxLinkChunks = 5;

enum class LinkFrameKind : uint8_t { kChunk = 1, kProofs = 2, kDone = 3, kFailed = 4 };

// LinkFrame is a decoded frame. data is the chunk's bytes or the proofs
// payload (empty for done and failed): a view into the bytes the frame was
// decoded from, which must outlive it.
struct LinkFrame {
  LinkFrameKind kind = LinkFrameKind::kDone;
  uint8_t index = 0;  // chunk only
  uint8_t total = 0;  // chunk only
  ByteView data;

  static LinkFrame chunk(uint8_t index, uint8_t total, ByteView bytes) {
    return {LinkFrameKind::kChunk, index, total, bytes};
  }
  static LinkFrame proofs(ByteView payload) { return {LinkFrameKind::kProofs, 0, 0, payload}; }
  static LinkFrame done() { return {LinkFrameKind::kDone, 0, 0, {}}; }
  static LinkFrame failed() { return {LinkFrameKind::kFailed, 0, 0, {}}; }
};

// encode_link_frame writes a frame's bytes.
SecretBuffer encode_link_frame(const LinkFrame& frame);

// decode_link_frame reads a frame: kMalformed when empty, for a tag other
// than 1 to 4, a chunk under 3 bytes, or a done or failed frame that is not
// exactly one byte.
Result<LinkFrame, LinkError> decode_link_frame(ByteView bytes);

// take_link_bundle_chunks cuts an encoded bundle into consecutive pieces of
// 16,000 bytes (the last may be shorter) and returns the chunk frame of each
// (index i, total = number of pieces), in order. kTooLarge over 80,000
// bytes; kMalformed for no bytes at all (a bundle is never empty, and a
// total of 0 could not be reassembled).
Result<std::vector<SecretBuffer>, LinkError> take_link_bundle_chunks(ByteView bundle);

// LinkChunkAssembly is the new device's reassembly state. Its buffer is made
// once, at the largest bundle's size, so appending never leaves copies.
class LinkChunkAssembly {
 public:
  bool started() const { return started_; }
  uint8_t total() const { return total_; }
  uint8_t next_index() const { return next_; }

 private:
  friend Result<std::optional<SecretBuffer>, LinkError> add_link_bundle_chunk(
      LinkChunkAssembly&, std::span<uint8_t>);
  bool started_ = false;
  uint8_t total_ = 0;
  uint8_t next_ = 0;
  SecretBuffer buffer_;
  size_t length_ = 0;
};

// add_link_bundle_chunk takes one received frame (its decrypted bytes) into
// the assembly. It accepts a chunk whose total is 1 to 5, whose index is the
// next one expected (and below the total), whose total equals the first
// chunk's, and whose bytes are at most 16,000. Anything else — another kind
// of frame, an undecodable one, a chunk out of order — is kMalformed, and the
// frame's bytes are wiped in place. On success it answers nullopt while more
// chunks are due, or the whole encoded bundle once the last has arrived.
Result<std::optional<SecretBuffer>, LinkError> add_link_bundle_chunk(LinkChunkAssembly& assembly,
                                                                     std::span<uint8_t> frame);

}  // namespace orv::linking
