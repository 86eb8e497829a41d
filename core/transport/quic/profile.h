// TLS profiles: how an endpoint's connections set up TLS and judge their
// peer. The QUIC engine is the same for every profile; only the handshake's
// credentials, protocol name and certificate check differ.
//
// Profiles are immutable once made and may be shared by any number of
// endpoints and threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::transport::quic {

namespace internal {
class TlsProfile;
}  // namespace internal

using TlsProfilePtr = std::shared_ptr<const internal::TlsProfile>;

// pinned_client_profile is a client that speaks TLS 1.3 with GnuTLS's
// default algorithms, presents no certificate, offers exactly `alpn` (and
// requires the server to choose it), names `server_name` in its hello, and
// accepts the server exactly when its end-entity certificate's DER equals
// `pinned_der` in length and bytes. GnuTLS still checks the handshake
// signature against that certificate; chain, name, time and OCSP play no
// part. Fails with GnuTLS's message when the configuration cannot be made.
Result<TlsProfilePtr, std::string> pinned_client_profile(std::span<const uint8_t> pinned_der,
                                                         std::string_view alpn,
                                                         std::string_view server_name);

// ServerProfile is a certificate-holding server and the certificate's DER.
struct ServerProfile {
  TlsProfilePtr profile;
  Bytes cert_der;
};

// self_signed_server_profile makes a fresh ECDSA P-256 key and a
// self-signed certificate for it with the given common name, and a server
// that presents it, asks for no client certificate and requires `alpn`.
// Fails with GnuTLS's message.
Result<ServerProfile, std::string> self_signed_server_profile(std::string_view common_name,
                                                              std::string_view alpn);

}  // namespace orv::transport::quic
