// A URL reader for http and https addresses that follows the WHATWG URL
// Standard, the reading browsers and node apply, so that an address the
// user typed means here what it means everywhere else.
//
// It reads what the standard reads for these two schemes: surrounding C0
// controls and spaces trimmed, tabs and line feeds removed, "\" taken as
// "/", user info, hosts percent-decoded and mapped by UTS #46 (ICU), IPv4 in
// its short, octal and hex forms, IPv6 with compression and an embedded
// IPv4 tail, default ports dropped, paths with dot segments, queries and
// fragments, each percent-encoded by its own set. Every other scheme, and
// relative references (there is no base), do not read.
//
// Thread contract: the functions keep no state and may run on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::desktop::url {

enum class HostKind : uint8_t { kDomain, kIpv4, kIpv6 };

// Url is a read URL. `host` is the serialised host: a lower-case ASCII
// domain, a dotted IPv4 address, or an IPv6 address in brackets.
struct Url {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::kDomain;
  std::string host;
  uint32_t ipv4 = 0;                  // when host_kind is kIpv4
  std::array<uint16_t, 8> ipv6{};     // when host_kind is kIpv6
  std::optional<uint16_t> port;       // none for the scheme's default
  std::vector<std::string> path;      // segments; "/" is one empty segment
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // href is the serialised URL, as node's URL.href writes it.
  std::string href() const;
  bool operator==(const Url&) const = default;
};

// parse reads text as an absolute http or https URL; none when it does not
// read.
std::optional<Url> parse(std::string_view text);

}  // namespace orv::desktop::url
