/*
 * Puts a length in front of each record body on the control stream and takes it off again, over
 * any FrameSink or FrameSource. Both directions check the length against the cap before going on,
 * and MemoryStream stands in for a real stream by keeping the bytes in a buffer.
 */
#include "core/calls/sfu_frames.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/records/versioned.h"

namespace orv::calls {

Result<std::monostate, FrameError> write_frame_body(FrameSink& sink, ByteView body) {
  if (body.size() > kMaxSfuFrameBody) return Err(FrameError::too_large(body.size()));
  const auto n = static_cast<uint32_t>(body.size());
  // Lowest byte first: a body of 65,536 bytes gets the header 00 00 01 00. The size check above
  // makes the narrowing to 32 bits lossless.
  const std::array<uint8_t, kSfuFrameHeader> header = {
      static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
      static_cast<uint8_t>(n >> 24)};
  auto wrote = sink.write(header);
  if (!wrote) return Err(FrameError::io_error(wrote.error()));
  wrote = sink.write(body);
  if (!wrote) return Err(FrameError::io_error(wrote.error()));
  return std::monostate{};
}

Result<Bytes, FrameError> read_sfu_frame(FrameSource& source) {
  std::array<uint8_t, kSfuFrameHeader> header{};
  auto got = source.read_exact(header);
  if (!got) return Err(FrameError::io_error(got.error()));
  const uint32_t n = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                     static_cast<uint32_t>(header[2]) << 16 |
                     static_cast<uint32_t>(header[3]) << 24;
  if (n > kMaxSfuFrameBody) return Err(FrameError::too_large(n));
  Bytes body(n);
  got = source.read_exact(body);
  if (!got) return Err(FrameError::io_error(got.error()));
  return body;
}

Result<records::SfuReply, records::RecordError> decode_sfu_reply(ByteView body) {
  return records::decode_versioned<records::SfuReply>(body);
}

Result<std::monostate, std::string> MemoryStream::write(ByteView bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return std::monostate{};
}

Result<std::monostate, std::string> MemoryStream::read_exact(std::span<uint8_t> out) {
  // pos_ never passes the end, so the subtraction cannot wrap. A short read copies nothing but
  // still uses up the rest.
  if (bytes_.size() - pos_ < out.size()) {
    pos_ = bytes_.size();
    return Err(std::string("end of stream"));
  }
  std::memcpy(out.data(), bytes_.data() + pos_, out.size());
  pos_ += out.size();
  return std::monostate{};
}

}  // namespace orv::calls
