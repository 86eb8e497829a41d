// TLS identities for QUIC endpoints: an Ed25519 key with a self-signed
// X.509 certificate, and the check that reads a peer's raw Ed25519 key from
// the certificate it presented.
//
// Peers authenticate by key, not by name: the certificate is only a carrier
// for the public key, and the TLS 1.3 CertificateVerify proves its holder has
// the secret. No certificate authority and no name take part.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/secret.h"
#include "core/transport/quic/profile.h"

namespace orv::transport::quic::internal {

using PublicKey = std::array<uint8_t, 32>;

// kPriority allows TLS 1.3 only, with Ed25519 signatures and the three key
// exchange groups both sides support.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

struct CredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
using Credentials = std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, CredentialsDeleter>;

// TlsIdentity is an endpoint's key and the credentials that present it.
// Immutable once made; shared by every session of the endpoint.
struct TlsIdentity {
  PublicKey public_key{};
  Credentials credentials;
};

// make_identity turns a 32-byte Ed25519 seed into an identity. It returns
// none when GnuTLS refuses the key or the certificate. The caller wipes the
// seed; this function keeps no copy.
std::optional<TlsIdentity> make_identity(const SecretArray<32>& seed);

// peer_key reads the raw Ed25519 key of the single certificate the peer of
// `session` presented. None when there is no certificate, more than one, or
// its key is not Ed25519.
std::optional<PublicKey> peer_key(gnutls_session_t session);

// public_key_of is the Ed25519 public key of `seed`.
PublicKey public_key_of(const SecretArray<32>& seed);

// TlsProfile sets up the TLS side of a connection and judges its peer.
// Immutable once made; shared by every connection of an endpoint.
class TlsProfile {
 public:
  virtual ~TlsProfile() = default;
  // configure finishes a session the QUIC layer already prepared:
  // priorities, credentials, protocol names, server name. False when
  // GnuTLS refuses.
  virtual bool configure(gnutls_session_t session, bool client) const = 0;
  // verify judges the certificate the peer presented. `expected` is the
  // key a client dialled (profiles that pin a key use it); the peer's key
  // goes to *remote where the profile has one.
  virtual bool verify(gnutls_session_t session, bool client, const PublicKey& expected, PublicKey* remote) const = 0;
  // needs_peer_proof: a handshake only counts once verify accepted.
  virtual bool needs_peer_proof(bool client) const = 0;
  // alpn is the one protocol name this profile speaks.
  virtual std::string_view alpn() const = 0;
};

// peer_profile is the device-to-device profile: both sides present an
// Ed25519 certificate of `identity`, a client accepts only the key it
// dialled, a server any key (its caller judges it). `alpn` and
// `present_certificate` differ from the defaults only in tests.
std::shared_ptr<const TlsProfile> peer_profile(TlsIdentity identity, std::string alpn, bool present_certificate);

// is_valid_point says whether the 32 bytes encode a point on the curve that
// can be an Ed25519 public key.
bool is_valid_point(const PublicKey& key);

}  // namespace orv::transport::quic::internal
