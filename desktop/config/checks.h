// The configuration checks, the pinned relay and the engine configuration
// built from a checked AppConfig.
//
// Every refusal is config_invalid (2002) with one fixed message and no
// field. The checks are pure functions: they build new values and touch no
// state, take no lock and may run on any thread. The order in which
// save_config applies them is the command's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/result.h"
#include "core/engine/hub/engine.h"
#include "core/records/names.h"
#include "desktop/config/config.h"
#include "desktop/error/error.h"

namespace orv::desktop {

// The refusal messages.
inline constexpr std::string_view kRelayIdMessage = "the relay id must be 64 hex characters";
inline constexpr std::string_view kRelayAddressMessage =
    "the relay address must use https, or http only to this computer";
inline constexpr std::string_view kPinnedRelayMessage = "Orvane connects only to Orvane's relay";
inline constexpr std::string_view kRelayChangeMessage = "relay cannot change once an account exists";
inline constexpr std::string_view kConfigChangedMessage =
    "the relay settings changed while this was under way; try again";
inline constexpr std::string_view kSfuAddressMessage =
    "the SFU address must be a host name or IP address and a port, like sfu.example.com:4433";
inline constexpr std::string_view kSfuCertBase64Message = "the SFU certificate must be base64";
inline constexpr std::string_view kSfuCertEmptyMessage = "the SFU certificate is empty";

// PinnedRelay: the only relay a configuration may name. The key is known
// whole, or by the start of its lower-case hex form (its fingerprint).
struct PinnedKey {
  records::Key32 key{};
  bool operator==(const PinnedKey&) const = default;
};
struct PinnedPrefix {
  std::string prefix;  // lower case
  bool operator==(const PinnedPrefix&) const = default;
};
using PinnedRelayId = std::variant<PinnedKey, PinnedPrefix>;

struct PinnedRelay {
  std::string url;
  PinnedRelayId id;
  bool operator==(const PinnedRelay&) const = default;
};

// normalise_relay_id returns the configuration with relayId in lower case,
// or the relay id refusal when it is not exactly 64 hex digits.
Result<AppConfig, AppError> normalise_relay_id(AppConfig config);

// is_insecure_relay_url: true when the address rule refuses the URL (plain
// http to another computer). A URL that does not read is not refused here;
// the engine constructor refuses what it cannot use.
bool is_insecure_relay_url(std::string_view url);

// is_host_and_port: the trimmed SFU address is a socket address with a
// non-zero port, or a DNS-shaped host name, a colon and a port 1-65535.
bool is_host_and_port(std::string_view addr);

// check_sfu_config turns the page's SfuConfig into the engine's settings:
// the address trimmed (Unicode white space) and tested first, then the
// certificate decoded (strict base64) and required to be non-empty.
Result<engine::SfuSettings, AppError> check_sfu_config(const SfuConfig& sfu);

// default_relay_settings builds the pin from the build's three settings: the
// whole key when the id reads as one, otherwise the fingerprint.
PinnedRelay default_relay_settings(std::string_view origin, std::string_view id, std::string_view fingerprint);

// is_pinned_relay: true when nothing is pinned, or when the URL serialises
// as the pinned one does and the id is the pinned key (or begins, in lower
// case, with the non-empty pinned prefix).
bool is_pinned_relay(const std::optional<PinnedRelay>& pin, std::string_view url, std::string_view id);

// is_same_relay: both ids equal as keys (or byte for byte when either does
// not read) and both URLs equal byte for byte.
bool is_same_relay(const AppConfig& a, const AppConfig& b);

// kEngineVaultKdf: the Argon2id parameters every saved configuration's
// engine writes vaults with.
inline constexpr storage::VaultKdfParams kEngineVaultKdf{65536, 3, 1};

// engine_config_from: the id rule, then the call-server rule, then the
// engine configuration. The address and pinned rules are not part of it.
Result<engine::EngineConfig, AppError> engine_config_from(const AppConfig& config, std::string data_dir);

}  // namespace orv::desktop
