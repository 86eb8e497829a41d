// Frames of the call server's control stream, both directions:
//   length u32 little-endian (at most kMaxSfuFrameBody) | versioned record
// The device sends SfuFrame records, the server answers with SfuReply.
//
// The length is checked before a byte of a frame is written, and before a
// buffer for a frame's body is made when reading, so a peer can never make
// either side hold more than one frame's worth.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/records/call.h"
#include "core/records/record_error.h"

namespace orv::calls {

// kMaxSfuFrameBody caps a frame's body; client and test server share it.
inline constexpr uint32_t kMaxSfuFrameBody = 65'536;
inline constexpr size_t kSfuFrameHeader = 4;

// FrameError: kTooLarge carries the length; kIo the stream's error text.
struct FrameError {
  enum class Kind : uint8_t { kTooLarge, kIo };
  Kind kind = Kind::kIo;
  uint64_t length = 0;
  std::string io;
  static FrameError too_large(uint64_t n) { return {Kind::kTooLarge, n, {}}; }
  static FrameError io_error(std::string text) { return {Kind::kIo, 0, std::move(text)}; }
  bool operator==(const FrameError&) const = default;
};

// FrameSink is the send half of a stream: write writes all of `bytes` or
// fails with the stream's error text (whatever part was written stays
// written).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual Result<std::monostate, std::string> write(ByteView bytes) = 0;
};

// FrameSource is the receive half: read_exact fills all of `out` or fails
// with the stream's error text (end of stream included).
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual Result<std::monostate, std::string> read_exact(std::span<uint8_t> out) = 0;
};

// write_frame_body writes one frame around an already encoded body: the
// length, then the body. kTooLarge, with nothing written, when the body is
// over kMaxSfuFrameBody; kIo when the sink fails.
Result<std::monostate, FrameError> write_frame_body(FrameSink& sink, ByteView body);

// read_sfu_frame reads one frame's body: kTooLarge (carrying the length,
// nothing more read) when the length is over kMaxSfuFrameBody, kIo when
// the source fails or ends early.
Result<Bytes, FrameError> read_sfu_frame(FrameSource& source);

// decode_sfu_reply decodes a reply body strictly: kEmpty, kUnsupportedVersion,
// kMalformed (an unknown variant, a reason above 2, a short field, bytes
// left over).
Result<records::SfuReply, records::RecordError> decode_sfu_reply(ByteView body);

// MemoryStream is an in-memory sink and source: what is written can be
// read back. For tests and for framing into a buffer.
class MemoryStream final : public FrameSink, public FrameSource {
 public:
  Result<std::monostate, std::string> write(ByteView bytes) override;
  Result<std::monostate, std::string> read_exact(std::span<uint8_t> out) override;
  const Bytes& bytes() const { return bytes_; }
  size_t read_pos() const { return pos_; }

 private:
  Bytes bytes_;
  size_t pos_ = 0;
};

}  // namespace orv::calls
