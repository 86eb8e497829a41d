// Sockaddr: one socket address as the system's sockets take it (IPv4 or
// IPv6, with the IPv6 flow information and scope id kept).
#pragma once

#include <sys/socket.h>

namespace orv::transport::quic {

struct Sockaddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
};

}  // namespace orv::transport::quic
