// Socket addresses between the wire record and the system's sockaddr.
#pragma once

#include <sys/socket.h>

#include <optional>
#include <vector>

#include "core/records/trust.h"
#include "core/transport/quic/sockaddr.h"

namespace orv::transport::quic::internal {

using quic::Sockaddr;

bool same_address(const Sockaddr& a, const Sockaddr& b);

// to_sockaddr turns a record into a sockaddr; an IPv4-mapped IPv6 address
// becomes IPv4, since the IPv6 socket only speaks IPv6.
Sockaddr to_sockaddr(const records::SocketAddress& a);
std::optional<records::SocketAddress> from_sockaddr(const sockaddr* sa);

// host_path_payload is the largest UDP payload the kernel will carry to
// `remote` when the route to it never leaves this machine, 0 when it does
// (or the kernel will not say). The kernel answers both from its own route
// lookup: it picks the destination itself as the source address only for
// an address of this host, and then reports that route's MTU. For such a
// path the kernel's MTU is the whole path; for any other it bounds only
// the first link, and QUIC's own discovery must find the rest. Opens and
// closes one socket; sends nothing.
size_t host_path_payload(const Sockaddr& remote);

// dialable is false for what is never dialled: port 0 and unspecified,
// multicast and broadcast addresses.
bool dialable(const Sockaddr& a);

// dial_targets keeps the dialable sockets in order, duplicates merged.
std::vector<Sockaddr> dial_targets(const std::vector<records::SocketAddress>& sockets);

// local_addresses lists the interface addresses of the families with a
// bound port: never unspecified nor link-local (a link-local address is
// useless without its scope, which the record cannot carry), loopback last,
// at most `cap`.
std::vector<records::SocketAddress> local_addresses(uint16_t port_v4, uint16_t port_v6, size_t cap);

}  // namespace orv::transport::quic::internal
