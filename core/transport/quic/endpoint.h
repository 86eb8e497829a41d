// QUIC endpoints for direct links between devices.
//
// An Endpoint is keyed by a 32-byte Ed25519 seed. It listens on UDP on the
// IPv4 and the IPv6 wildcard addresses (ports chosen by the system), dials
// other endpoints by their public key plus socket addresses, and accepts
// incoming connections. Both ends present a certificate carrying their key
// and both check the other's: a client refuses any server but the key it
// dialled, a server records the client's key for its caller to judge. The
// only application protocol is "orvane/1"; there is no relay and no address
// lookup, so a peer is reached solely through the addresses it handed out.
//
// One I/O thread per endpoint owns every QUIC connection; the public calls
// hand it work and block until it is done, each taking a stop token.
//
// Thread contract: Endpoint, Link and Stream are safe to use from any number
// of threads at once.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/concurrency/deadline.h"
#include "core/records/trust.h"
#include "core/transport/quic/profile.h"
#include "core/transport/quic/sockaddr.h"

namespace orv::transport::quic {

using PublicKey = std::array<uint8_t, 32>;

// QuicError is why a call produced nothing. kConnectFailed: connect made no
// link. kClosed: the endpoint (for accept) or the link (for streams) ended,
// or the caller's stop token fired. kTimedOut: the caller's deadline passed.
enum class QuicError : uint8_t { kConnectFailed, kClosed, kTimedOut };

// DialError is why Endpoint::dial made no link. kNotStarted: QUIC would not
// start the connection (no socket of the target's family, a bad address, a
// closed or full endpoint). kFailed: the handshake failed (a refused
// certificate or protocol, the peer closed) or stop was requested.
// kTimedOut: the handshake limit or the caller's deadline ran out.
enum class DialError : uint8_t { kNotStarted, kFailed, kTimedOut };

// any_address is the unspecified address of `family` ("0.0.0.0" or "::")
// with `port`; loopback_address is 127.0.0.1 or ::1.
Sockaddr any_address(int family, uint16_t port);
Sockaddr loopback_address(int family, uint16_t port);

// The protocol name every link speaks.
inline constexpr std::string_view kAlpn = "orvane/1";

// Bounds on what unauthenticated peers can make an endpoint hold.
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kMaxHandshaking = 16;
inline constexpr size_t kMaxAddresses = 16;

struct EndpointOptions {
  // handshake_timeout bounds a dial to an address that never answers.
  std::chrono::milliseconds handshake_timeout{10'000};
  // idle_timeout closes a link that has heard nothing for this long;
  // keep_alive makes an idle link send a probe this often.
  std::chrono::milliseconds idle_timeout{30'000};
  std::chrono::milliseconds keep_alive{10'000};
};

class Endpoint;
class Link;

namespace internal {
struct Core;
struct Conn;
struct TestHooks;
std::shared_ptr<Endpoint> bind_with_hooks(SecretArray<32> secret, EndpointOptions options, TestHooks hooks);
}  // namespace internal

// Stream is one bidirectional byte stream of a link: plain ordered bytes,
// no framing. Copies share the stream.
class Stream {
 public:
  // write queues `bytes` for sending, blocking while too much is unsent.
  // kClosed once the link ended or the sending side was shut down.
  Result<std::monostate, QuicError> write(std::span<const uint8_t> bytes, std::stop_token stop = {}) {
    return write_until(bytes, conc::kNoDeadline, std::move(stop));
  }
  // write_until is write that gives up with kTimedOut once `deadline`
  // passes while it waits for room; what it queued before stays queued.
  Result<std::monostate, QuicError> write_until(std::span<const uint8_t> bytes, conc::Deadline deadline,
                                                std::stop_token stop = {});
  // flush waits until every byte written so far has been acknowledged.
  Result<std::monostate, QuicError> flush(std::stop_token stop = {});
  // shutdown finishes the sending direction after the bytes written so far.
  void shutdown();
  // read copies up to out.size() bytes, blocking until some arrive. 0 means
  // the peer finished its sending direction; kClosed that the link ended
  // (or the peer reset the stream) first.
  Result<size_t, QuicError> read(std::span<uint8_t> out, std::stop_token stop = {}) {
    return read_until(out, conc::kNoDeadline, std::move(stop));
  }
  // read_until is read that gives up with kTimedOut once `deadline` passes
  // with nothing to read.
  Result<size_t, QuicError> read_until(std::span<uint8_t> out, conc::Deadline deadline, std::stop_token stop = {});

  int64_t id() const { return id_; }

 private:
  friend class Link;
  Stream(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::Conn> conn, int64_t id)
      : core_(std::move(core)), conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::Conn> conn_;
  int64_t id_ = -1;
};

// Link is one authenticated connection to another endpoint.
class Link {
 public:
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // remote_key is the peer's Ed25519 key, as proven in the handshake.
  const PublicKey& remote_key() const { return remote_key_; }
  // remote_address is the peer's socket address the link was made with.
  Sockaddr remote_address() const;
  // close ends the link with an application code and reason, without
  // waiting for the peer.
  void close(uint64_t code, std::string_view reason);
  // is_closed is true once the link was closed by either side, timed out,
  // was reset, or its endpoint closed.
  bool is_closed() const;
  // on_closed has `fn` run once when the link ends, however it ends (at
  // once, on this thread, when it already has). It runs on the I/O thread
  // under the endpoint's lock: it must not call back into the endpoint.
  // A later call replaces an earlier one's function.
  void on_closed(std::function<void()> fn);
  // peer_close is the code and reason the peer closed the link with, once
  // it did.
  std::optional<std::pair<uint64_t, std::string>> peer_close() const;
  // path_is_relayed is false: every link runs over a direct path.
  bool path_is_relayed() const { return false; }

  // open_stream opens a new bidirectional stream, waiting while the peer
  // allows no more. kClosed once the link ended.
  Result<Stream, QuicError> open_stream(std::stop_token stop = {});
  // accept_stream waits for the next stream the peer opened.
  Result<Stream, QuicError> accept_stream(std::stop_token stop = {});

 private:
  friend class Endpoint;
  Link(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::Conn> conn, const PublicKey& remote)
      : core_(std::move(core)), conn_(std::move(conn)), remote_key_(remote) {}
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::Conn> conn_;
  PublicKey remote_key_{};
};

class Endpoint {
 public:
  // bind makes an endpoint from an Ed25519 seed and starts it; none when no
  // UDP socket could be opened or the key was refused. It succeeds with
  // either address family alone and returns without learning its addresses.
  static std::shared_ptr<Endpoint> bind(SecretArray<32> secret, EndpointOptions options = {});
  // bind_profile makes an endpoint whose connections use `profile`, bound
  // to the given local addresses (the first of each family counts); none
  // when no socket could be bound. Its key() is all zeros.
  static std::shared_ptr<Endpoint> bind_profile(TlsProfilePtr profile, EndpointOptions options,
                                                const std::vector<Sockaddr>& at);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // key is the endpoint's Ed25519 public key.
  const PublicKey& key() const { return key_; }
  // port_v4 / port_v6 are the bound UDP ports, 0 for a family not bound.
  uint16_t port_v4() const;
  uint16_t port_v6() const;
  // addresses lists this machine's interface addresses with the bound
  // ports: at most kMaxAddresses, never an unspecified one, loopback last.
  std::vector<records::SocketAddress> addresses() const;

  // connect dials the endpoint holding `remote`'s secret at the given
  // sockets, tried in order (duplicates merged) until one completes a
  // handshake. Every failure is kConnectFailed: an invalid key (before any
  // packet), no usable socket, no answer, another key, a refused protocol,
  // a closed endpoint, or stop.
  Result<std::shared_ptr<Link>, QuicError> connect(const PublicKey& remote,
                                                   const std::vector<records::SocketAddress>& sockets,
                                                   std::stop_token stop = {});
  // dial connects to one socket address with the endpoint's profile,
  // waiting for the handshake at most until `deadline` (and the
  // options' handshake limit).
  Result<std::shared_ptr<Link>, DialError> dial(const Sockaddr& target, conc::Deadline deadline = conc::kNoDeadline,
                                                std::stop_token stop = {});
  // accept waits for the next incoming connection that completed its
  // handshake; failed handshakes never reach it. kClosed after close (or on
  // stop).
  Result<std::shared_ptr<Link>, QuicError> accept(std::stop_token stop = {});
  // close ends every link and a waiting accept, and releases the sockets.
  // Later accepts fail with kClosed and connects with kConnectFailed.
  void close();

  // connection_count / handshaking_count: connections held right now.
  size_t connection_count() const;
  size_t handshaking_count() const;

 private:
  friend std::shared_ptr<Endpoint> internal::bind_with_hooks(SecretArray<32>, EndpointOptions, internal::TestHooks);
  explicit Endpoint(std::shared_ptr<internal::Core> core, const PublicKey& key)
      : core_(std::move(core)), key_(key) {}
  std::shared_ptr<internal::Core> core_;
  PublicKey key_{};
};

}  // namespace orv::transport::quic
