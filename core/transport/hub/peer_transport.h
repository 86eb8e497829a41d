// PeerTransport and PeerLink: the running peer-to-peer endpoint of this
// device and one live link to another endpoint, as the hub and the connect
// paths drive them. TransportBinder starts an endpoint from its secret key.
//
// Thread contract: implementations are shared between threads and must be
// safe for concurrent calls without external locking. PeerLink::close never
// waits (it is called with the hub's links lock held).
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "core/base/result.h"
#include "core/base/secret.h"
#include "core/records/names.h"
#include "core/records/trust.h"

namespace orv::transport {

using PeerAddress = records::EndpointAddr;

// PeerError: a link or endpoint operation failed; callers use nothing more.
struct PeerError {
  bool operator==(const PeerError&) const = default;
};

class PeerLink {
 public:
  virtual ~PeerLink() = default;
  // remote_key is the remote endpoint's key, fixed for the link's life.
  virtual records::Key32 remote_key() const = 0;
  // path_is_relayed: the current path runs through a relay server. A direct
  // path, or no path yet, is false.
  virtual bool path_is_relayed() const = 0;
  // close ends the connection at once with application code 0 and `reason`.
  virtual void close(std::string_view reason) = 0;
  // is_closed: the connection has ended for any cause.
  virtual bool is_closed() const = 0;
};

class PeerTransport {
 public:
  virtual ~PeerTransport() = default;
  // endpoint_address: this endpoint's key and its known direct sockets.
  virtual PeerAddress endpoint_address() const = 0;
  // connect blocks until a link to `address` is up or has failed.
  virtual Result<std::shared_ptr<PeerLink>, PeerError> connect(const PeerAddress& address) = 0;
  // accept blocks for the next incoming link, of any endpoint.
  virtual Result<std::shared_ptr<PeerLink>, PeerError> accept() = 0;
  // accept_until_stopped is accept that also fails once `stop` is
  // requested. An endpoint that cannot be interrupted waits as accept does.
  virtual Result<std::shared_ptr<PeerLink>, PeerError> accept_until_stopped(std::stop_token stop) {
    (void)stop;
    return accept();
  }
  // close shuts the endpoint down and returns when it is down.
  virtual void close() = 0;
};

class TransportBinder {
 public:
  virtual ~TransportBinder() = default;
  // bind starts a new endpoint keyed by `secret_key`; blocks until bound.
  virtual Result<std::shared_ptr<PeerTransport>, PeerError> bind(const SecretArray<32>& secret_key) = 0;
};

}  // namespace orv::transport
