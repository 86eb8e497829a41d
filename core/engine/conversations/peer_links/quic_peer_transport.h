// The engine's peer-to-peer endpoint: QUIC endpoints and links behind the
// PeerTransport and PeerLink interfaces, and the binder that starts one
// from an identity's endpoint secret.
//
// Thread contract: as the interfaces (safe for concurrent calls).
#pragma once

#include <memory>

#include "core/transport/hub/peer_transport.h"
#include "core/transport/quic/endpoint.h"

namespace orv::engine {

class QuicPeerLink final : public transport::PeerLink {
 public:
  explicit QuicPeerLink(std::shared_ptr<transport::quic::Link> link) : link_(std::move(link)) {}
  records::Key32 remote_key() const override { return link_->remote_key(); }
  bool path_is_relayed() const override { return link_->path_is_relayed(); }
  // close ends the link with code 0 and `reason`, without waiting.
  void close(std::string_view reason) override { link_->close(0, reason); }
  bool is_closed() const override { return link_->is_closed(); }
  // link is the QUIC link, for its streams.
  transport::quic::Link& link() const { return *link_; }

 private:
  std::shared_ptr<transport::quic::Link> link_;
};

class QuicPeerTransport final : public transport::PeerTransport {
 public:
  explicit QuicPeerTransport(std::shared_ptr<transport::quic::Endpoint> endpoint)
      : endpoint_(std::move(endpoint)) {}
  // endpoint_address: the endpoint's key and its interface addresses with
  // the bound ports.
  transport::PeerAddress endpoint_address() const override;
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> connect(
      const transport::PeerAddress& address) override;
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> accept() override;
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> accept_until_stopped(
      std::stop_token stop) override;
  void close() override { endpoint_->close(); }
  transport::quic::Endpoint& endpoint() const { return *endpoint_; }

 private:
  std::shared_ptr<transport::quic::Endpoint> endpoint_;
};

// QuicBinder binds a QUIC endpoint on the wildcard addresses with ports
// from the system.
class QuicBinder final : public transport::TransportBinder {
 public:
  explicit QuicBinder(transport::quic::EndpointOptions options = {}) : options_(options) {}
  Result<std::shared_ptr<transport::PeerTransport>, transport::PeerError> bind(
      const SecretArray<32>& secret_key) override;

 private:
  transport::quic::EndpointOptions options_;
};

}  // namespace orv::engine
