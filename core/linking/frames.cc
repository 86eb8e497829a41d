/*
 * Turns link frames into bytes and back, and carries a bundle across as chunk frames. The cutting
 * side encodes each piece with its index and the total; the joining side decodes a frame, checks
 * it against the assembly's state and only then copies its bytes. A refused frame therefore leaves
 * the assembly as it was, and the expected chunk can still follow.
 */
#include "core/linking/frames.h"

#include <cstring>

namespace orv::linking {

SecretBuffer encode_link_frame(const LinkFrame& frame) {
  const size_t head = frame.kind == LinkFrameKind::kChunk ? 3 : 1;
  const bool has_data = frame.kind == LinkFrameKind::kChunk || frame.kind == LinkFrameKind::kProofs;
  SecretBuffer out(head + (has_data ? frame.data.size() : 0));
  out.data()[0] = static_cast<uint8_t>(frame.kind);
  if (frame.kind == LinkFrameKind::kChunk) {
    out.data()[1] = frame.index;
    out.data()[2] = frame.total;
  }
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (has_data && !frame.data.empty()) {
    std::memcpy(out.data() + head, frame.data.data(), frame.data.size());
  }
  return out;
}

Result<LinkFrame, LinkError> decode_link_frame(ByteView bytes) {
  if (bytes.empty()) return Err(LinkError::kMalformed);
  switch (bytes[0]) {
    case 0x01:
      if (bytes.size() < 3) return Err(LinkError::kMalformed);
      return LinkFrame::chunk(bytes[1], bytes[2], bytes.subspan(3));
    case 0x02:
      return LinkFrame::proofs(bytes.subspan(1));
    case 0x03:
      if (bytes.size() != 1) return Err(LinkError::kMalformed);
      return LinkFrame::done();
    case 0x04:
      if (bytes.size() != 1) return Err(LinkError::kMalformed);
      return LinkFrame::failed();
    default:
      return Err(LinkError::kMalformed);
  }
}

Result<std::vector<SecretBuffer>, LinkError> take_link_bundle_chunks(ByteView bundle) {
  if (bundle.size() > kMaxLinkBundleBytes) return Err(LinkError::kTooLarge);
  if (bundle.empty()) return Err(LinkError::kMalformed);
  // Division rounded up: 16,001 bytes give 32,000 / 16,000 = 2 pieces, while 16,000 give 1. The
  // size check above keeps count at 5 or less, so the casts to uint8_t below lose nothing.
  const size_t count = (bundle.size() + kLinkChunkBytes - 1) / kLinkChunkBytes;
  std::vector<SecretBuffer> frames;
  frames.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    ByteView piece = bundle.subspan(i * kLinkChunkBytes);
    if (piece.size() > kLinkChunkBytes) piece = piece.first(kLinkChunkBytes);
    frames.push_back(encode_link_frame(
        LinkFrame::chunk(static_cast<uint8_t>(i), static_cast<uint8_t>(count), piece)));
  }
  return frames;
}

Result<std::optional<SecretBuffer>, LinkError> add_link_bundle_chunk(LinkChunkAssembly& a,
                                                                     std::span<uint8_t> frame) {
  auto refuse = [&]() -> Result<std::optional<SecretBuffer>, LinkError> {
    secure_wipe(frame);
    return Err(LinkError::kMalformed);
  };
  auto decoded = decode_link_frame(frame);
  if (!decoded.has_value() || decoded->kind != LinkFrameKind::kChunk) return refuse();
  const LinkFrame& c = *decoded;
  // The index check against the total is what stops a chunk arriving after
  // the bundle was handed out from starting to fill the buffer again.
  const bool fits = c.total >= 1 && c.total <= kMaxLinkChunks && c.index == a.next_ &&
                    c.index < c.total && (!a.started_ || c.total == a.total_) &&
                    c.data.size() <= kLinkChunkBytes;
  if (!fits) return refuse();
  if (a.buffer_.size() != kMaxLinkBundleBytes) a.buffer_ = SecretBuffer(kMaxLinkBundleBytes);
  // This stays in bounds because at most four chunks came before, each of at most 16,000 bytes:
  // length_ is at most 64,000 here and 80,000 after the copy.
  std::memcpy(a.buffer_.data() + a.length_, c.data.data(), c.data.size());
  a.length_ += c.data.size();
  a.started_ = true;
  a.total_ = c.total;
  a.next_ = static_cast<uint8_t>(a.next_ + 1);
  if (a.next_ != a.total_) return std::optional<SecretBuffer>();
  SecretBuffer whole(ByteView(a.buffer_.data(), a.length_));
  // Bytes past length_ were never written, so wiping this much covers the whole bundle. next_
  // keeps its value, equal to total_, which is what makes the index check refuse later chunks.
  secure_wipe(a.buffer_.data(), a.length_);
  a.length_ = 0;
  return std::optional<SecretBuffer>(std::move(whole));
}

}  // namespace orv::linking
