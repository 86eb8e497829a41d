// The call server's control connection: one QUIC connection whose server
// certificate must be byte for byte the configured one, one bidirectional
// stream, a Join with the device's room token answered by Welcome (this
// device's slot) or Refused, then Subscribe and Unsubscribe frames.
//
// connect_sfu resolves the configured "host:port" and tries its addresses,
// IPv4 first; open_sfu_connection is one attempt against one address.
// Neither holds any engine lock; both block the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"
#include "core/calls/sfu_frames.h"
#include "core/concurrency/deadline.h"
#include "core/concurrency/watch.h"
#include "core/records/call.h"
#include "core/records/engine_error.h"
#include "core/transport/quic/endpoint.h"

namespace orv::calls {

// kSfuAlpn is the one protocol name of the control connection; both sides
// require it.
inline constexpr std::string_view kSfuAlpn = "orvane-sfu/1";
// kSfuServerName is the name every hello carries, whatever the configured
// host: the pinned certificate, not a name, says who the server is.
inline constexpr std::string_view kSfuServerName = "localhost";

// The datagram buffer sizes the connection is meant to have once media
// travels as QUIC datagrams. No datagram is sent or read yet, so the
// extension is not advertised and these only record the sizes.
inline constexpr size_t kSfuDatagramReceiveBuffer = 1'048'576;
inline constexpr size_t kSfuDatagramSendBuffer = 1'048'576;

// kCallMediaCarried: whether a call of this build carries audio and video.
// It does not: the connection sends and reads control frames only and no
// media frame is protected or sent, so no screen may name a picture or
// sound quality. The page is told through the host's limits file.
inline constexpr bool kCallMediaCarried = false;

// SfuError is why no client came about, or a frame was not sent.
//   kTls: the TLS configuration could not be made (GnuTLS's text).
//   kIo: the address did not resolve or resolved to nothing, or no local
//        endpoint could be bound (text).
//   kConnect: QUIC would not start the connection.
//   kConnection: the handshake failed (a refused certificate or protocol
//        included), or the stream could not be opened.
//   kFrame: a FrameError.  kRecord: a RecordError of the reply or frame.
//   kRefused: the server refused the Join, with its reason (0..2).
//   kTimedOut: a time limit ran out.
struct SfuError {
  enum class Kind : uint8_t {
    kTls,
    kIo,
    kConnect,
    kConnection,
    kFrame,
    kRecord,
    kRefused,
    kTimedOut
  };
  Kind kind = Kind::kIo;
  std::string text;
  FrameError frame;
  records::RecordError record;
  uint32_t reason = 0;

  static SfuError tls(std::string t) { return {Kind::kTls, std::move(t), {}, {}, 0}; }
  static SfuError io(std::string t) { return {Kind::kIo, std::move(t), {}, {}, 0}; }
  static SfuError connect() { return {Kind::kConnect, {}, {}, {}, 0}; }
  static SfuError connection() { return {Kind::kConnection, {}, {}, {}, 0}; }
  static SfuError frame_error(FrameError f) { return {Kind::kFrame, {}, std::move(f), {}, 0}; }
  static SfuError record_error(records::RecordError r) { return {Kind::kRecord, {}, {}, r, 0}; }
  static SfuError refused(uint32_t r) { return {Kind::kRefused, {}, {}, {}, r}; }
  static SfuError timed_out() { return {Kind::kTimedOut, {}, {}, {}, 0}; }
  bool operator==(const SfuError&) const = default;
};

// kResolvedToNothing is the Io text of an address without any socket address.
inline constexpr std::string_view kResolvedToNothing = "the SFU address resolved to nothing";

// to_string renders an error for logs and tests: "Io(text)", "Connection",
// "Frame TooLarge(65537)", "Record Empty", "Refused(2)", "TimedOut", ...
std::string to_string(const SfuError& e);

// engine_error_from_media is what the engine makes of a call-server
// failure: a refusal is not permitted, every other failure relay
// unreachable.
records::EngineError engine_error_from_media(const SfuError& e);

// SfuClient is a connected call-server client, born from a Welcome. Shared
// by handle; dropping the last handle closes the connection.
//
// Thread contract: every method may be called from any thread at once;
// frames never interleave on the stream.
class SfuClient {
 public:
  virtual ~SfuClient() = default;
  // slot is the slot the Welcome carried: this device's own in the call.
  virtual uint64_t slot() const = 0;
  // subscribe asks for the stream of `slot` and `kind` (option 0). A send
  // that waited the write limit for room fails with TimedOut; after any
  // failed or partial write every later send fails at once with Frame Io
  // and closed() turns true, since the stream no longer splits into frames.
  virtual Result<std::monostate, SfuError> subscribe(uint64_t slot, records::MediaKind kind) = 0;
  // unsubscribe releases it.
  virtual Result<std::monostate, SfuError> unsubscribe(uint64_t slot, records::MediaKind kind) = 0;
  // closed turns true once the connection ended (the server closed it, it
  // timed out, or a failed write left the stream mis-framed); it never
  // turns back.
  virtual const conc::Watch<bool>& closed() const = 0;
};

// SfuLimits are the time limits of connecting and sending.
//   attempt: one address's whole attempt, when there are two or more;
//   handshake: the QUIC handshake; reply: waiting for the Join's answer;
//   write: a frame's wait for room to send.
struct SfuLimits {
  std::chrono::milliseconds attempt{8'000};
  std::chrono::milliseconds handshake{10'000};
  std::chrono::milliseconds reply{10'000};
  std::chrono::milliseconds write{10'000};
};

// Resolver turns "host:port" or "[v6]:port" into socket addresses, in the
// order the system gives them; a failure is Io.
class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<std::vector<transport::quic::Sockaddr>, SfuError> resolve(
      std::string_view addr) const = 0;
};

// system_resolver asks getaddrinfo (UDP, numeric port).
const Resolver& system_resolver();

// split_host_port splits "host:port" or "[v6]:port"; none for other text
// or a port that is not 1..65535 in decimal.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr);

// order_sfu_addresses puts every IPv4 address before every IPv6 one,
// keeping the order within each family, and drops each address equal to
// the one right before it (for IPv6, flow information and scope too).
std::vector<transport::quic::Sockaddr> order_sfu_addresses(
    std::vector<transport::quic::Sockaddr> addresses);

// sfu_transport_config is the QUIC settings of the connection: the
// handshake limit, a keep-alive every 5 s and a 30 s idle time-out, so a
// server that vanished ends the connection and fires closed().
transport::quic::EndpointOptions sfu_transport_config(const SfuLimits& limits);

// encode_sfu_frame is the frame's versioned body.
Bytes encode_sfu_frame(const records::SfuFrame& frame);

// send_sfu_frame encodes `frame` and writes it to `sink` (the caller holds
// the stream's send lock): Frame TooLarge with nothing written for a body
// over the cap, Frame Io when the sink fails.
Result<std::monostate, SfuError> send_sfu_frame(FrameSink& sink, const records::SfuFrame& frame);

// open_sfu_connection is one attempt against one address, ending by
// `deadline` at the latest (TimedOut).
Result<std::shared_ptr<SfuClient>, SfuError> open_sfu_connection(
    const transport::quic::Sockaddr& target, ByteView cert_der,
    const records::SignedRoomToken& token, std::stop_token stop, const SfuLimits& limits,
    conc::Deadline deadline = conc::kNoDeadline);

// connect_sfu resolves `addr` and tries its addresses in order: the first
// Welcome wins; a Refused ends it at once; any other failure moves on to
// the next address. With two or more addresses each attempt is limited to
// limits.attempt. With none left, the last failure (Io
// kResolvedToNothing when there was no address).
Result<std::shared_ptr<SfuClient>, SfuError> connect_sfu(
    std::string_view addr, ByteView cert_der, const records::SignedRoomToken& token,
    std::stop_token stop, const SfuLimits& limits = {},
    const Resolver& resolver = system_resolver());

}  // namespace orv::calls
