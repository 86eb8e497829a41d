/*
 * Checks relay and SFU settings and builds the engine's configuration from them. Key text is
 * compared as parsed bytes where it can be, so the case of its hex digits does not matter. The pin
 * made by default_relay_settings is what is_pinned_relay later tests a relay against.
 * engine_config_from repeats the id and SFU checks itself, so it does not depend on
 * normalise_relay_id having run.
 */
#include "desktop/config/checks.h"

#include <arpa/inet.h>

#include "core/records/base64.h"
#include "core/records/names.h"
#include "desktop/url/url.h"

namespace orv::desktop {

namespace {

// parse_port reads one or more ASCII digits (leading zeros allowed) as a
// port number, 0 to 65,535.
std::optional<uint32_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing inside the loop keeps the sum from overflowing on long input: v is at most 65535
    // before a step, so it never passes 655359.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

// socket_address_port is the port of a standard socket address
// ("1.2.3.4:p" or "[v6]:p"), or none when the text is not one.
std::optional<uint32_t> socket_address_port(std::string_view s) {
  // The last colon is taken because an IPv6 host has its own: "[::1]:443" splits into "[::1]" and
  // 443.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = s.substr(0, colon);
  auto port = parse_port(s.substr(colon + 1));
  if (!port) return std::nullopt;
  unsigned char buf[16];
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton wants a terminated string, which a view does not promise, hence the copy.
    const std::string inner(host.substr(1, host.size() - 2));
    if (inet_pton(AF_INET6, inner.c_str(), buf) == 1) return port;
    return std::nullopt;
  }
  const std::string v4(host);
  if (inet_pton(AF_INET, v4.c_str(), buf) == 1) return port;
  return std::nullopt;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

Result<AppConfig, AppError> normalise_relay_id(AppConfig config) {
  auto key = records::parse_hex32(config.relay_id);
  if (!key) return Err(config_invalid_error(std::string(kRelayIdMessage)));
  config.relay_id = records::hex32_string(*key);
  return config;
}

// False also covers text that does not parse and schemes other than http, so it does not mean that
// the URL is usable.
bool is_insecure_relay_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->scheme != "http") return false;
  switch (u->host_kind) {
    case url::HostKind::kDomain:
      return u->host != "localhost";  // the reader gives lower-case hosts
    case url::HostKind::kIpv4:
      return (u->ipv4 >> 24) != 127;
    case url::HostKind::kIpv6:
      return u->ipv6 != std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return true;
}

bool is_host_and_port(std::string_view addr) {
  if (auto port = socket_address_port(addr)) return *port != 0;
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  auto port = parse_port(addr.substr(colon + 1));
  if (!port || *port == 0) return false;
  const std::string_view host = addr.substr(0, colon);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
    // An empty label also rules out a leading, doubled or trailing dot.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (char c : last) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

// The certificate is only decoded and checked for being non-empty; its DER content is not read
// here. The result holds the trimmed address.
Result<engine::SfuSettings, AppError> check_sfu_config(const SfuConfig& sfu) {
  const std::string_view addr = records::trim_white_space(sfu.addr);
  if (!is_host_and_port(addr)) return Err(config_invalid_error(std::string(kSfuAddressMessage)));
  auto cert = records::base64_decode(sfu.cert_der_b64);
  if (!cert) return Err(config_invalid_error(std::string(kSfuCertBase64Message)));
  if (cert->empty()) return Err(config_invalid_error(std::string(kSfuCertEmptyMessage)));
  return engine::SfuSettings{std::string(addr), std::move(cert).value()};
}

PinnedRelay default_relay_settings(std::string_view origin, std::string_view id, std::string_view fingerprint) {
  PinnedRelay pin;
  pin.url = std::string(origin);
  if (auto key = records::parse_hex32(id)) {
    pin.id = PinnedKey{*key};
  } else {
    // Without a full key the fingerprint becomes a prefix, lower-cased to match the hex text it is
    // later compared with: "AB12" becomes "ab12". Its length is not checked until is_pinned_relay.
    std::string prefix(fingerprint);
    for (char& c : prefix) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    pin.id = PinnedPrefix{std::move(prefix)};
  }
  return pin;
}

bool is_pinned_relay(const std::optional<PinnedRelay>& pin, std::string_view url_text, std::string_view id) {
  // No pin means no restriction, so every relay passes, even one with an unreadable id.
  if (!pin) return true;
  auto pinned_url = url::parse(pin->url);
  auto given_url = url::parse(url_text);
  if (!pinned_url || !given_url || pinned_url->href() != given_url->href()) return false;
  auto key = records::parse_hex32(id);
  if (!key) return false;
  if (const auto* k = std::get_if<PinnedKey>(&pin->id)) return k->key == *key;
  const std::string& prefix = std::get<PinnedPrefix>(pin->id).prefix;
  // An empty prefix would match every key, and a key has only 64 hex digits.
  if (prefix.empty() || prefix.size() > 64) return false;
  return records::hex32_string(*key).starts_with(prefix);
}

bool is_same_relay(const AppConfig& a, const AppConfig& b) {
  auto ka = records::parse_hex32(a.relay_id);
  auto kb = records::parse_hex32(b.relay_id);
  // If either id is unreadable the raw texts are compared, so two equal but malformed ids still
  // count as the same.
  const bool same_id = (ka && kb) ? *ka == *kb : a.relay_id == b.relay_id;
  return same_id && a.relay_url == b.relay_url;
}

Result<engine::EngineConfig, AppError> engine_config_from(const AppConfig& config, std::string data_dir) {
  auto key = records::parse_hex32(config.relay_id);
  if (!key) return Err(config_invalid_error(std::string(kRelayIdMessage)));
  std::optional<engine::SfuSettings> sfu;
  // Absent SFU settings are fine and stay unset, but present ones that fail their check fail the
  // whole configuration.
  if (config.sfu) {
    auto checked = check_sfu_config(*config.sfu);
    if (!checked) return Err(std::move(checked).error());
    sfu = std::move(checked).value();
  }
  engine::EngineConfig out;
  out.data_dir = std::move(data_dir);
  out.relay_url = config.relay_url;
  out.sfu = std::move(sfu);
  out.relay_id = *key;
  out.vault_kdf = kEngineVaultKdf;
  return out;
}

}  // namespace orv::desktop
