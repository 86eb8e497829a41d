/*
 * Translates between the engine's socket address records and the kernel's sockaddr form, and
 * decides which addresses are worth dialling or advertising. For dialling, each record is
 * converted, filtered and compared with the targets already chosen, in that order. For
 * advertising, the machine's interfaces are walked and paired with the ports the caller bound. A
 * separate probe asks the kernel how large a datagram may be when the peer is on this same
 * machine. Nothing is kept between calls.
 */
#include "core/transport/quic/internal/addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace orv::transport::quic::internal {


// Compares family, port and address field by field, so other bytes of the storage, such as an IPv6
// scope id, do not count. Ports stay in network order, which is enough for equality. Two addresses
// of any other family are never equal.
bool same_address(const Sockaddr& a, const Sockaddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    const auto* x = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b.storage);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  if (a.family() == AF_INET6) {
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.storage);
    return x->sin6_port == y->sin6_port && std::memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
  }
  return false;
}

namespace {

// Ignores the port, because the source port the kernel picks says nothing about the host. Whatever
// is not IPv4 is read as IPv6, so callers must pass one of these two families.
bool same_host(const Sockaddr& a, const Sockaddr& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr.s_addr;
  }
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, sizeof(in6_addr)) == 0;
}

}  // namespace

// Returns the largest UDP payload for a peer on this machine, or 0 for any other path and on every
// failure. The test for "this machine" is that the kernel picks the destination's own address as
// the source. new_conn takes the result only when it exceeds kPacketBuffer.
size_t host_path_payload(const Sockaddr& remote) {
  const int family = remote.family();
  if (family != AF_INET && family != AF_INET6) return 0;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  size_t payload = 0;
  Sockaddr source;
  // getsockname reads this length as the room available and then overwrites it with the real one,
  // so it must start at the full size.
  source.len = sizeof source.storage;
  int mtu = 0;
  socklen_t mtu_len = sizeof mtu;
  // Connecting a datagram socket only looks the route up; nothing is sent.
  if (::connect(fd, remote.get(), remote.len) == 0 && ::getsockname(fd, source.get(), &source.len) == 0 &&
      same_host(source, remote) &&
      ::getsockopt(fd, family == AF_INET ? IPPROTO_IP : IPPROTO_IPV6, family == AF_INET ? IP_MTU : IPV6_MTU, &mtu,
                   &mtu_len) == 0 &&
      mtu >= 1280) {
    // The IP header counts towards the MTU; IPv4's length field also
    // bounds the whole packet, IPv6's only what follows its header.
    constexpr size_t kLengthField = 65535;
    // With an MTU of 65536, IPv4 gives min(65536, 65535) - 20 - 8 = 65507 and IPv6 gives
    // min(65496, 65535) - 8 = 65488. The lower bound on `mtu` above keeps these unsigned
    // subtractions from wrapping.
    const auto route = static_cast<size_t>(mtu);
    payload = family == AF_INET ? std::min(route, kLengthField) - 20 - 8 : std::min(route - 40, kLengthField) - 8;
  }
  ::close(fd);
  return payload;
}

// Ports change from host to network order, while address bytes are copied as they stand. `len`
// must match the family written, since it is what connect and sendto are given.
Sockaddr to_sockaddr(const records::SocketAddress& a) {
  Sockaddr out;
  if (const auto* v4 = std::get_if<records::socket_address::V4>(&a)) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(v4->port);
    std::memcpy(&sin->sin_addr, v4->address.data(), 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  const auto& v6 = std::get<records::socket_address::V6>(a);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped IPv6 address becomes plain IPv4. The endpoint's IPv6 sockets are set to
  // IPV6_V6ONLY, so such a peer is reachable only through the IPv4 socket.
  if (std::memcmp(v6.address.data(), kMapped, 12) == 0) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(v6.port);
    std::memcpy(&sin->sin_addr, v6.address.data() + 12, 4);
    out.len = sizeof(sockaddr_in);
    return out;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(v6.port);
  std::memcpy(&sin6->sin6_addr, v6.address.data(), 16);
  out.len = sizeof(sockaddr_in6);
  return out;
}

// The pointer must refer to storage large enough for the family it names. Null and other families
// give nullopt. A mapped IPv6 address stays V6 here, and the scope id is dropped.
std::optional<records::SocketAddress> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    records::socket_address::V4 v4;
    std::memcpy(v4.address.data(), &sin->sin_addr, 4);
    v4.port = ntohs(sin->sin_port);
    return v4;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    records::socket_address::V6 v6;
    std::memcpy(v6.address.data(), &sin6->sin6_addr, 16);
    v6.port = ntohs(sin6->sin6_port);
    return v6;
  }
  return std::nullopt;
}

// Loopback, private and link-local addresses pass; only those that cannot name a single peer, or
// have port 0, are refused.
bool dialable(const Sockaddr& a) {
  if (a.family() == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&a.storage);
    const uint32_t ip = ntohl(sin->sin_addr.s_addr);
    if (sin->sin_port == 0 || ip == 0 || ip == 0xFFFFFFFFu) return false;
    // The top four bits are 1110 for first bytes 224 to 239: 239 is 0xEF, which leaves 0xE, while
    // 240 leaves 0xF and passes.
    if ((ip >> 28) == 0xE) return false;  // 224.0.0.0/4
    return true;
  }
  if (a.family() == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
    if (sin6->sin6_port == 0 || IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr)) return false;
    if (IN6_IS_ADDR_MULTICAST(&sin6->sin6_addr)) return false;
    return true;
  }
  return false;
}

// Keeps the caller's order, which is the order in which Endpoint::connect tries the targets.
std::vector<Sockaddr> dial_targets(const std::vector<records::SocketAddress>& sockets) {
  std::vector<Sockaddr> out;
  for (const auto& s : sockets) {
    Sockaddr a = to_sockaddr(s);
    // Checked after conversion, so a mapped address is judged by the IPv4 rules. For the same
    // reason an IPv4 address and its mapped form with equal ports end up as one target below.
    if (!dialable(a)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const Sockaddr& b) { return same_address(a, b); })) continue;
    out.push_back(a);
  }
  return out;
}

// Ports are in host order, and port 0 leaves that family out, as when its socket could not be
// opened. If the interfaces cannot be listed, the result is empty.
std::vector<records::SocketAddress> local_addresses(uint16_t port_v4, uint16_t port_v6, size_t cap) {
  std::vector<records::SocketAddress> outer;
  std::vector<records::SocketAddress> loopback;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may carry no address, so the null check has to come before the family is
    // read.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    const int family = i->ifa_addr->sa_family;
    if (family == AF_INET && port_v4 != 0) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      const uint32_t ip = ntohl(sin->sin_addr.s_addr);
      if (ip == 0) continue;
      records::socket_address::V4 v4;
      std::memcpy(v4.address.data(), &sin->sin_addr, 4);
      v4.port = port_v4;
      ((ip >> 24) == 127 ? loopback : outer).push_back(v4);
    } else if (family == AF_INET6 && port_v6 != 0) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      // A link-local address is usable only together with its interface, which the record built
      // here does not carry.
      if (IN6_IS_ADDR_UNSPECIFIED(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr) ||
          IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        continue;
      }
      records::socket_address::V6 v6;
      std::memcpy(v6.address.data(), &sin6->sin6_addr, 16);
      v6.port = port_v6;
      (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) ? loopback : outer).push_back(v6);
    }
  }
  ::freeifaddrs(list);
  std::vector<records::SocketAddress> out;
  // Loopback comes last, so the cap cuts it first: with a cap of 3, two outer and two loopback
  // addresses give both outer ones and one loopback.
  for (auto* part : {&outer, &loopback}) {
    for (auto& a : *part) {
      // The break leaves only the inner loop; the next list then stops at the same check.
      // Duplicates are not added, so they use up none of the cap.
      if (out.size() >= cap) break;
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace orv::transport::quic::internal
