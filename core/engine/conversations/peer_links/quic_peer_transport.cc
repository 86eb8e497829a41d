/*
 * Puts QUIC endpoints and links behind the engine's transport interfaces. The binder starts an
 * endpoint from a secret key and hands it to a transport, which dials and accepts on it; links
 * from either side go through the same wrapper.
 */
#include "core/engine/conversations/peer_links/quic_peer_transport.h"

#include <utility>

namespace orv::engine {

namespace {

Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> wrap(
    Result<std::shared_ptr<transport::quic::Link>, transport::quic::QuicError> got) {
  // The QUIC error is dropped here, so callers learn that a dial or an accept failed but not why.
  if (!got) return Err(transport::PeerError{});
  return std::shared_ptr<transport::PeerLink>(std::make_shared<QuicPeerLink>(std::move(got).value()));
}

}  // namespace

transport::PeerAddress QuicPeerTransport::endpoint_address() const {
  transport::PeerAddress address;
  address.endpoint_key = endpoint_->key();
  address.addresses = endpoint_->addresses();
  return address;
}

Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> QuicPeerTransport::connect(
    const transport::PeerAddress& address) {
  return wrap(endpoint_->connect(address.endpoint_key, address.addresses));
}

Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> QuicPeerTransport::accept() {
  return wrap(endpoint_->accept());
}

Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> QuicPeerTransport::accept_until_stopped(
    std::stop_token stop) {
  return wrap(endpoint_->accept(std::move(stop)));
}

Result<std::shared_ptr<transport::PeerTransport>, transport::PeerError> QuicBinder::bind(
    const SecretArray<32>& secret_key) {
  // The endpoint gets a copy of the secret of its own, as `secret_key` is only borrowed and stays
  // with the caller.
  std::shared_ptr<transport::quic::Endpoint> endpoint =
      transport::quic::Endpoint::bind(SecretArray<32>(secret_key.span()), options_);
  if (!endpoint) return Err(transport::PeerError{});
  return std::shared_ptr<transport::PeerTransport>(std::make_shared<QuicPeerTransport>(std::move(endpoint)));
}

}  // namespace orv::engine
