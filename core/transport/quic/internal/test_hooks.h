// Ways to make an endpoint misbehave, so tests can show that a peer which
// offers another protocol or no certificate never gets a link.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/transport/quic/endpoint.h"

namespace orv::transport::quic::internal {

struct TestHooks {
  std::string alpn{kAlpn};
  bool present_certificate = true;
  // deaf drops every datagram the endpoint receives, so its dials never get
  // past their first flight.
  bool deaf = false;
  // after_round runs on the I/O thread after each round of work, with the
  // number of datagrams received so far, so a test can wait for its
  // packets to have been handled.
  std::function<void(size_t)> after_round;
  // single_sends has every packet go to the kernel in a call of its own,
  // as when the kernel refuses batches of segments.
  bool single_sends = false;
  // host_paths_as_others sizes packets on a path within this machine as on
  // any other path: by QUIC's own discovery, from its minimum.
  bool host_paths_as_others = false;
};

std::shared_ptr<Endpoint> bind_with_hooks(SecretArray<32> secret, EndpointOptions options, TestHooks hooks);

}  // namespace orv::transport::quic::internal
