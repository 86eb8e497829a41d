/*
 * Opens and holds the control connection to the call server. connect_sfu turns the address into
 * socket addresses through a Resolver, orders them and runs open_sfu_connection on one after
 * another; an attempt binds a local endpoint, dials, opens one stream, writes the Join and reads
 * one reply. A welcome hands endpoint, link and stream to a QuicSfuClient, whose senders share the
 * stream under send_mu_ until a failed write shuts it for good. StreamSink and StreamSource let
 * the framing functions work on a QUIC stream and remember whether a time limit caused a failure.
 */
#include "core/calls/sfu_client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/concurrency/mutex.h"
#include "core/records/versioned.h"

namespace orv::calls {

namespace quic = transport::quic;

std::string to_string(const SfuError& e) {
  switch (e.kind) {
    case SfuError::Kind::kTls:
      return "Tls(" + e.text + ")";
    case SfuError::Kind::kIo:
      return "Io(" + e.text + ")";
    case SfuError::Kind::kConnect:
      return "Connect";
    case SfuError::Kind::kConnection:
      return "Connection";
    case SfuError::Kind::kFrame:
      return e.frame.kind == FrameError::Kind::kTooLarge
                 ? "Frame TooLarge(" + std::to_string(e.frame.length) + ")"
                 : "Frame Io(" + e.frame.io + ")";
    case SfuError::Kind::kRecord:
      return "Record " + records::to_string(e.record);
    case SfuError::Kind::kRefused:
      return "Refused(" + std::to_string(e.reason) + ")";
    case SfuError::Kind::kTimedOut:
      return "TimedOut";
  }
  // Reached only by a value outside the enum. The switch has no default case, so a compiler that
  // warns about unhandled enumerators can point out a newly added kind.
  return "?";
}

records::EngineError engine_error_from_media(const SfuError& e) {
  return e.kind == SfuError::Kind::kRefused ? records::EngineError::not_permitted()
                                            : records::EngineError::relay_unreachable();
}

// "[::1]:65535" has "]:" at index 4, so the host is the three characters from index 1, "::1", and
// the port starts at index 6. "::1:4433" is cut at its last colon, leaving the host "::1", which
// still holds a colon and is turned down.
std::optional<std::pair<std::string, uint16_t>> split_host_port(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    // A bare IPv6 address needs its brackets to tell host from port.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // At most five digits means at most 99999, which fits an unsigned, so the conversion below
  // cannot overflow. With the digits-only check it also consumes the whole text, which is why its
  // result is not examined.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  // "host:65536" gets past the length and digit checks and stops here; the cast to uint16_t would
  // otherwise wrap it to 0.
  if (value == 0 || value > 65535) return std::nullopt;
  return std::make_pair(std::string(host), static_cast<uint16_t>(value));
}

namespace {

class SystemResolver final : public Resolver {
 public:
  Result<std::vector<quic::Sockaddr>, SfuError> resolve(std::string_view addr) const override {
    auto parts = split_host_port(addr);
    if (!parts) return Err(SfuError::io("the SFU address is not a host and a port"));
    addrinfo hints{};
    // Both families are asked for. Fixing the socket type and protocol keeps getaddrinfo from
    // listing the same address once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(parts->second);
    const int rv = ::getaddrinfo(parts->first.c_str(), port.c_str(), &hints, &found);
    if (rv != 0) return Err(SfuError::io(::gai_strerror(rv)));
    std::vector<quic::Sockaddr> out;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      // Entries of other families are skipped, and the length check keeps the memcpy inside the
      // storage. If no entry passes, the result is an empty list, not an error; connect_sfu
      // reports that case.
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
          a->ai_addrlen > sizeof(sockaddr_storage)) {
        continue;
      }
      quic::Sockaddr s;
      std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
      s.len = a->ai_addrlen;
      out.push_back(s);
    }
    ::freeaddrinfo(found);
    return out;
  }
};

// Compares the fields that make up an address instead of the raw storage, whose padding and unused
// bytes may differ between equal addresses. Addresses of any other family never count as
// identical.
bool identical(const quic::Sockaddr& a, const quic::Sockaddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0 &&
           x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return false;
}

// Keeps a single step from outliving the whole attempt: with 5 s left of the attempt and a 10 s
// reply limit, the wait ends after 5 s.
conc::Deadline earlier(conc::Deadline a, std::chrono::milliseconds limit) {
  return std::min(a, conc::deadline_after(limit));
}

// StreamSink writes a frame's pieces to the QUIC stream, each waiting for
// room at most until its deadline.
class StreamSink final : public FrameSink {
 public:
  StreamSink(quic::Stream& stream, conc::Deadline deadline)
      : stream_(stream), deadline_(deadline) {}
  Result<std::monostate, std::string> write(ByteView bytes) override {
    auto wrote = stream_.write_until(bytes, deadline_);
    if (wrote) return std::monostate{};
    // The frame functions pass on only the error text, so this flag is how a caller tells a
    // time-out from a closed stream. It has to be read from the sink after the write failed.
    timed_out = wrote.error() == quic::QuicError::kTimedOut;
    return Err(std::string(timed_out ? "timed out waiting to send" : "the stream is closed"));
  }
  bool timed_out = false;

 private:
  quic::Stream& stream_;
  conc::Deadline deadline_;
};

class StreamSource final : public FrameSource {
 public:
  StreamSource(quic::Stream& stream, conc::Deadline deadline, const std::stop_token& stop)
      : stream_(stream), deadline_(deadline), stop_(stop) {}
  Result<std::monostate, std::string> read_exact(std::span<uint8_t> out) override {
    // A read may deliver fewer bytes than asked for, so the span shrinks until it is full. The
    // deadline is a fixed point in time shared by the header and body reads, so data trickling in
    // does not extend it. An empty span succeeds without touching the stream.
    while (!out.empty()) {
      auto got = stream_.read_until(out, deadline_, stop_);
      if (!got) {
        timed_out = got.error() == quic::QuicError::kTimedOut;
        return Err(std::string(timed_out ? "timed out" : "the stream is closed"));
      }
      // Zero bytes means the peer finished its side; without this check the loop would make no
      // progress. timed_out stays false here.
      if (*got == 0) return Err(std::string("the stream ended"));
      out = out.subspan(*got);
    }
    return std::monostate{};
  }
  bool timed_out = false;

 private:
  quic::Stream& stream_;
  conc::Deadline deadline_;
  const std::stop_token& stop_;  // the caller's, which outlives this
};

// QuicSfuClient owns its endpoint, link and stream; they go in reverse
// order, so the link's close goes out before the endpoint stops.
class QuicSfuClient final : public SfuClient {
 public:
  QuicSfuClient(std::shared_ptr<quic::Endpoint> endpoint, std::shared_ptr<quic::Link> link,
                quic::Stream stream, uint64_t slot, std::chrono::milliseconds write_limit)
      : endpoint_(std::move(endpoint)),
        link_(std::move(link)),
        stream_(std::move(stream)),
        slot_(slot),
        write_limit_(write_limit) {
    // The callback captures its own shared handle to the watch and not `this`, so it can still
    // fire while or after the client is destroyed.
    link_->on_closed([watch = closed_] { watch->set(true); });
  }
  // The link is closed and released by hand because members are destroyed only after this body has
  // run, which would be too late: endpoint_->close() has to come last.
  ~QuicSfuClient() override {
    link_->close(0, "");
    link_.reset();
    endpoint_->close();
  }

  uint64_t slot() const override { return slot_; }
  const conc::Watch<bool>& closed() const override { return *closed_; }

  // `slot` names the stream wanted from the call and is unrelated to slot_, this device's own.
  Result<std::monostate, SfuError> subscribe(uint64_t slot, records::MediaKind kind) override {
    records::SfuFrame frame;
    frame.v = records::sfu_frame::Subscribe{slot, kind, 0};
    return send(frame);
  }
  Result<std::monostate, SfuError> unsubscribe(uint64_t slot, records::MediaKind kind) override {
    records::SfuFrame frame;
    frame.v = records::sfu_frame::Unsubscribe{slot, kind};
    return send(frame);
  }

 private:
  Result<std::monostate, SfuError> send(const records::SfuFrame& frame) {
    // Encoding needs no shared state, so it happens before the lock. The lock is then held across
    // both the length and the body, which is what keeps two threads' frames from mixing.
    const Bytes body = encode_sfu_frame(frame);
    conc::MutexLock lock(send_mu_);
    // Once part of a frame may have gone out, the stream no longer splits
    // into frames where the server reads them, so nothing more is sent.
    if (broken_) return Err(SfuError::frame_error(FrameError::io_error("the stream is closed")));
    // A server that stops reading leaves no room to send; the wait is
    // bounded so that a flush holding the engine's lock always ends.
    StreamSink sink(stream_, conc::deadline_after(write_limit_));
    auto wrote = write_frame_body(sink, body);
    if (wrote) return std::monostate{};
    // Only kIo can leave part of a frame behind. Had the length 5 gone out without its body, the
    // server would take the next frame's first five bytes for that body. kTooLarge is found before
    // anything is written, so the stream stays usable.
    if (wrote.error().kind == FrameError::Kind::kIo) {
      broken_ = true;
      link_->close(0, "");
      closed_->set(true);
    }
    // Only the send that ran out of time reports kTimedOut; later ones stop at the broken_ check
    // with a frame error.
    if (sink.timed_out) return Err(SfuError::timed_out());
    return Err(SfuError::frame_error(wrote.error()));
  }

  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<quic::Link> link_;
  std::shared_ptr<conc::Watch<bool>> closed_ = std::make_shared<conc::Watch<bool>>(false);
  conc::Mutex send_mu_;
  quic::Stream stream_ ORV_GUARDED_BY(send_mu_);
  bool broken_ ORV_GUARDED_BY(send_mu_) = false;
  const uint64_t slot_;
  const std::chrono::milliseconds write_limit_;
};

}  // namespace

const Resolver& system_resolver() {
  // Built once on first use, which C++ makes thread-safe, and alive until the program exits, so
  // the reference can serve as connect_sfu's default argument.
  static const SystemResolver resolver;
  return resolver;
}

std::vector<quic::Sockaddr> order_sfu_addresses(std::vector<quic::Sockaddr> addresses) {
  // A stable sort by family, written as two passes: every IPv4 address in
  // the resolver's order, then every IPv6 one.
  std::vector<quic::Sockaddr> ordered;
  ordered.reserve(addresses.size());
  // The test is "IPv6 or not", so an address of any other family would be kept in the first pass.
  for (const bool want_v6 : {false, true}) {
    for (const quic::Sockaddr& a : addresses) {
      if ((a.family() == AF_INET6) == want_v6) ordered.push_back(a);
    }
  }
  // std::unique drops only neighbours, so it must follow the sort: v4 A, v6 B, v4 A becomes A, A,
  // B and then A, B. A, C, A within one family keeps all three.
  ordered.erase(std::unique(ordered.begin(), ordered.end(), identical), ordered.end());
  return ordered;
}

quic::EndpointOptions sfu_transport_config(const SfuLimits& limits) {
  quic::EndpointOptions o;
  o.handshake_timeout = limits.handshake;
  // A client may send no frames for a long time, so the keep-alive must stay well below the idle
  // time-out; 5 s against 30 s leaves room for several before a quiet connection is given up.
  o.keep_alive = std::chrono::milliseconds(5'000);
  o.idle_timeout = std::chrono::milliseconds(30'000);
  return o;
}

Bytes encode_sfu_frame(const records::SfuFrame& frame) { return records::encode_versioned(frame); }

Result<std::monostate, SfuError> send_sfu_frame(FrameSink& sink, const records::SfuFrame& frame) {
  auto wrote = write_frame_body(sink, encode_sfu_frame(frame));
  if (!wrote) return Err(SfuError::frame_error(wrote.error()));
  return std::monostate{};
}

Result<std::shared_ptr<SfuClient>, SfuError> open_sfu_connection(
    const quic::Sockaddr& target, ByteView cert_der, const records::SignedRoomToken& token,
    std::stop_token stop, const SfuLimits& limits, conc::Deadline deadline) {
  auto profile = quic::pinned_client_profile(cert_der, kSfuAlpn, kSfuServerName);
  if (!profile) return Err(SfuError::tls(profile.error()));
  // The local socket must be of the target's family to reach it. Port 0 lets the system choose a
  // free one.
  const int family = target.family() == AF_INET6 ? AF_INET6 : AF_INET;
  auto endpoint = quic::Endpoint::bind_profile(*profile, sfu_transport_config(limits),
                                               {quic::any_address(family, 0)});
  if (endpoint == nullptr) return Err(SfuError::io("the local QUIC endpoint could not be bound"));

  auto link = endpoint->dial(target, deadline, stop);
  if (!link) {
    switch (link.error()) {
      case quic::DialError::kNotStarted:
        return Err(SfuError::connect());
      case quic::DialError::kTimedOut:
        return Err(SfuError::timed_out());
      case quic::DialError::kFailed:
        return Err(SfuError::connection());
    }
  }
  auto stream = (*link)->open_stream(stop);
  if (!stream) return Err(SfuError::connection());

  records::SfuFrame join;
  join.v = records::sfu_frame::Join{token};
  {
    // The Join's write and the wait for its answer each get a limit counted from their own start,
    // both cut short by the attempt's deadline.
    StreamSink sink(*stream, earlier(deadline, limits.write));
    auto sent = send_sfu_frame(sink, join);
    if (!sent) return Err(sink.timed_out ? SfuError::timed_out() : sent.error());
  }

  StreamSource source(*stream, earlier(deadline, limits.reply), stop);
  auto body = read_sfu_frame(source);
  if (!body)
    return Err(source.timed_out ? SfuError::timed_out() : SfuError::frame_error(body.error()));
  auto reply = decode_sfu_reply(*body);
  if (!reply) return Err(SfuError::record_error(reply.error()));
  // The reply's variants are named after what they carry: the first holds
  // the Welcome's slot, the second the refusal's reason.
  if (const auto* refused = std::get_if<records::sfu_reply::Media>(&reply->v)) {
    return Err(SfuError::refused(static_cast<uint32_t>(refused->media)));
  }
  // std::get throws if the reply holds anything but an Id, so a further variant in SfuReply needs
  // its own branch before this line.
  const uint64_t slot = std::get<records::sfu_reply::Id>(reply->v).id;
  // From here on the client owns the connection. The attempt's deadline no longer applies; each
  // later send gets limits.write afresh.
  return std::shared_ptr<SfuClient>(std::make_shared<QuicSfuClient>(
      std::move(endpoint), std::move(*link), std::move(*stream), slot, limits.write));
}

Result<std::shared_ptr<SfuClient>, SfuError> connect_sfu(std::string_view addr, ByteView cert_der,
                                                         const records::SignedRoomToken& token,
                                                         std::stop_token stop,
                                                         const SfuLimits& limits,
                                                         const Resolver& resolver) {
  auto resolved = resolver.resolve(addr);
  if (!resolved) return Err(resolved.error());
  const std::vector<quic::Sockaddr> targets = order_sfu_addresses(std::move(*resolved));
  // This stands as the answer when the loop body never runs; otherwise each failed attempt
  // overwrites it.
  SfuError pending = SfuError::io(std::string(kResolvedToNothing));
  const bool limited = targets.size() >= 2;
  for (const quic::Sockaddr& target : targets) {
    // Computed anew for each address, so the limits add up: three addresses get 8 s each, 24 s
    // together. A lone address has no overall limit, only those of the single steps.
    const conc::Deadline deadline =
        limited ? conc::deadline_after(limits.attempt) : conc::kNoDeadline;
    auto client = open_sfu_connection(target, cert_der, token, stop, limits, deadline);
    if (client) return client;
    if (client.error().kind == SfuError::Kind::kRefused) return client;
    pending = client.error();
    // Checked after recording the failure, so a stopped connect returns the error of the attempt
    // it interrupted and leaves the remaining addresses untried.
    if (stop.stop_requested()) break;
  }
  return Err(pending);
}

}  // namespace orv::calls
