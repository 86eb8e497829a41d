/*
 * Makes GnuTLS credentials and wraps them in three kinds of TLS profile: peers known by raw
 * Ed25519 key, a client pinned to one certificate, and a server that asks nothing of its client.
 * Where a side presents a certificate, its key, certificate and credentials are built in that
 * order and end up in an immutable profile. configure has to run on a session before its
 * handshake, and verify once the peer's certificate has arrived. Sessions keep a bare pointer to
 * the credentials, so a profile must outlive the sessions it configured.
 */
#include "core/transport/quic/internal/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <cstring>
#include <ctime>
#include <string>

namespace orv::transport::quic::internal {

namespace {

// These deleters let early returns release half-built GnuTLS objects; unique_ptr does not call
// them for a null handle.
struct PrivkeyDeleter {
  void operator()(gnutls_privkey_t k) const { gnutls_privkey_deinit(k); }
};
struct PubkeyDeleter {
  void operator()(gnutls_pubkey_t k) const { gnutls_pubkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Privkey = std::unique_ptr<std::remove_pointer_t<gnutls_privkey_t>, PrivkeyDeleter>;
using Pubkey = std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, PubkeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// Borrows the bytes without copying, so they must outlive the datum. The const_cast is there
// because gnutls_datum_t has no const form; use it for input only.
gnutls_datum_t datum(const uint8_t* p, size_t n) {
  return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned int>(n)};
}

// With the mandatory flag GnuTLS aborts the handshake when the two sides share no protocol name,
// instead of going on without one.
bool set_alpn(gnutls_session_t session, const std::string& alpn) {
  const gnutls_datum_t name = datum(reinterpret_cast<const uint8_t*>(alpn.data()), alpn.size());
  return gnutls_alpn_set_protocols(session, &name, 1, GNUTLS_ALPN_MANDATORY) == 0;
}

// Both directions use the same identity. A client compares the peer's key with the one it dialled;
// a server takes any key that peer_key can read and hands it to the caller to judge.
class PeerProfile final : public TlsProfile {
 public:
  PeerProfile(TlsIdentity identity, std::string alpn, Credentials no_certificate)
      : identity_(std::move(identity)), alpn_(std::move(alpn)), no_certificate_(std::move(no_certificate)) {}

  bool configure(gnutls_session_t session, bool client) const override {
    // With the empty credentials the session still does certificate authentication but has nothing
    // to present.
    gnutls_certificate_credentials_t credentials =
        no_certificate_ ? no_certificate_.get() : identity_.credentials.get();
    if (gnutls_priority_set_direct(session, kPriority, nullptr) != 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) != 0 || !set_alpn(session, alpn_)) {
      return false;
    }
    // A server gets no client certificate unless it asks. REQUIRE makes the handshake fail when
    // the client sends none, so a peer without a key is stopped before verify.
    if (!client) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
    return true;
  }

  bool verify(gnutls_session_t session, bool client, const PublicKey& expected, PublicKey* remote) const override {
    auto key = peer_key(session);
    if (!key) return false;
    // sodium_memcmp gives 0 for equal keys. A client that dialled key A and is shown a certificate
    // for key B leaves here with *remote untouched; a server skips the test and ignores
    // `expected`.
    if (client && sodium_memcmp(key->data(), expected.data(), 32) != 0) return false;
    *remote = *key;
    return true;
  }

  bool needs_peer_proof(bool) const override { return true; }
  std::string_view alpn() const override { return alpn_; }

 private:
  TlsIdentity identity_;
  std::string alpn_;
  Credentials no_certificate_;  // set only when the certificate is withheld
};

// kDefaultTls13 is GnuTLS's default algorithms restricted to TLS 1.3.
// QUIC forbids the middlebox compatibility messages, hence the switch.
constexpr const char* kDefaultTls13 = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string tls_message(int rv) { return gnutls_strerror(rv); }

// Parses the priority string while a profile is being made, so a refusal is reported with GnuTLS's
// message; configure could only answer false. The parsed form is freed at once because sessions
// parse the string again themselves.
Result<std::monostate, std::string> check_priority() {
  gnutls_priority_t p = nullptr;
  const char* where = nullptr;
  const int rv = gnutls_priority_init(&p, kDefaultTls13, &where);
  if (rv < 0) return Err(tls_message(rv));
  gnutls_priority_deinit(p);
  return std::monostate{};
}

// Client side only: configure refuses a server session. The credentials stay empty, since a
// certificate session needs some credentials set even when it presents nothing.
class PinnedClientProfile final : public TlsProfile {
 public:
  PinnedClientProfile(Bytes der, std::string alpn, std::string server_name, Credentials empty)
      : der_(std::move(der)), alpn_(std::move(alpn)), server_name_(std::move(server_name)), empty_(std::move(empty)) {}

  bool configure(gnutls_session_t session, bool client) const override {
    if (!client) return false;
    return gnutls_priority_set_direct(session, kDefaultTls13, nullptr) == 0 &&
           gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, empty_.get()) == 0 && set_alpn(session, alpn_) &&
           gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size()) == 0;
  }

  // verify accepts exactly the pinned certificate; the signature over the
  // handshake, which GnuTLS checks against it, proves the key's holder.
  bool verify(gnutls_session_t session, bool, const PublicKey&, PublicKey*) const override {
    unsigned int n = 0;
    // The list belongs to the session and must not be freed. Entry 0 is the peer's own
    // certificate; further entries are ignored, whereas peer_key insists on exactly one.
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (certs == nullptr || n == 0) return false;
    // Sizes are compared first so that memcmp stays inside both buffers: a pin of 500 bytes
    // against a certificate of 501 fails on size alone.
    return certs[0].size == der_.size() && std::memcmp(certs[0].data, der_.data(), der_.size()) == 0;
  }

  bool needs_peer_proof(bool) const override { return true; }
  std::string_view alpn() const override { return alpn_; }

 private:
  Bytes der_;
  std::string alpn_;
  std::string server_name_;
  Credentials empty_;
};

// Server side only: configure refuses a client session and requests no client certificate.
class CertificateServerProfile final : public TlsProfile {
 public:
  CertificateServerProfile(Credentials credentials, std::string alpn)
      : credentials_(std::move(credentials)), alpn_(std::move(alpn)) {}

  bool configure(gnutls_session_t session, bool client) const override {
    if (client) return false;
    return gnutls_priority_set_direct(session, kDefaultTls13, nullptr) == 0 &&
           gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_.get()) == 0 &&
           set_alpn(session, alpn_);
  }
  // No client certificate is asked for, so there is nothing to judge.
  bool verify(gnutls_session_t, bool, const PublicKey&, PublicKey*) const override { return true; }
  // Must stay false as long as verify accepts without looking, because its answer proves nothing
  // about the client.
  bool needs_peer_proof(bool) const override { return false; }
  std::string_view alpn() const override { return alpn_; }

 private:
  Credentials credentials_;
  std::string alpn_;
};

}  // namespace

// Returns null when the empty credentials cannot be allocated. Normally `none` stays null, which
// configure reads as a sign to present the identity's own certificate.
std::shared_ptr<const TlsProfile> peer_profile(TlsIdentity identity, std::string alpn, bool present_certificate) {
  Credentials none;
  if (!present_certificate) {
    gnutls_certificate_credentials_t empty = nullptr;
    if (gnutls_certificate_allocate_credentials(&empty) < 0) return nullptr;
    none.reset(empty);
  }
  return std::make_shared<PeerProfile>(std::move(identity), std::move(alpn), std::move(none));
}

// libsodium derives both halves of the key pair from the seed; the secret half is needed only as
// an output buffer and goes out of scope here.
PublicKey public_key_of(const SecretArray<32>& seed) {
  PublicKey pk{};
  SecretArray<crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

// Stricter than lying on the curve: libsodium also turns away non-canonical encodings, points of
// small order and points outside the main subgroup.
bool is_valid_point(const PublicKey& key) { return crypto_core_ed25519_is_valid_point(key.data()) == 1; }

// Derives the public key, imports both halves into GnuTLS, signs a certificate with the key itself
// and loads the result into credentials. Any refusal returns none, and the wrappers free what was
// made so far.
std::optional<TlsIdentity> make_identity(const SecretArray<32>& seed) {
  TlsIdentity id;
  id.public_key = public_key_of(seed);

  gnutls_privkey_t raw_key = nullptr;
  if (gnutls_privkey_init(&raw_key) < 0) return std::nullopt;
  Privkey key(raw_key);
  // An Ed25519 public key is a single 32-byte string, so it goes in as x and y is passed as null;
  // k is the seed itself.
  const gnutls_datum_t x = datum(id.public_key.data(), id.public_key.size());
  const gnutls_datum_t k = datum(seed.data(), seed.size());
  if (gnutls_privkey_import_ecc_raw(key.get(), GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k) < 0) return std::nullopt;

  gnutls_pubkey_t raw_pub = nullptr;
  if (gnutls_pubkey_init(&raw_pub) < 0) return std::nullopt;
  Pubkey pub(raw_pub);
  if (gnutls_pubkey_import_privkey(pub.get(), key.get(), 0, 0) < 0) return std::nullopt;

  gnutls_x509_crt_t raw_crt = nullptr;
  if (gnutls_x509_crt_init(&raw_crt) < 0) return std::nullopt;
  Crt crt(raw_crt);
  // The certificate carries the key and nothing a peer relies on: its name,
  // serial and dates are fixed values, and the peer checks only the key.
  const unsigned char serial = 1;
  // Validity is counted from the current time: it starts a day (86400 seconds) earlier and ends 10
  // * 365 days, or 315360000 seconds, later.
  const time_t now = std::time(nullptr);
  // The chain stops at the first refusal. Signing has to come last because the signature covers
  // the fields set before it; passing the certificate as its own issuer makes it self-signed.
  if (gnutls_x509_crt_set_version(crt.get(), 3) < 0 || gnutls_x509_crt_set_serial(crt.get(), &serial, 1) < 0 ||
      gnutls_x509_crt_set_activation_time(crt.get(), now - 86400) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt.get(), now + 10LL * 365 * 86400) < 0 ||
      gnutls_x509_crt_set_dn(crt.get(), "CN=orvane peer", nullptr) < 0 ||
      gnutls_x509_crt_set_pubkey(crt.get(), pub.get()) < 0 ||
      gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA512, 0) < 0) {
    return std::nullopt;
  }

  gnutls_certificate_credentials_t raw_cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw_cred) < 0) return std::nullopt;
  id.credentials.reset(raw_cred);
  // A plain struct with no owning wrapper, so the failure branch below has to release it by hand.
  // It holds its own encoding of the certificate, which lets crt be freed on return.
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_x509(&pcert, crt.get(), 0) < 0) return std::nullopt;
  // On success the credentials own the certificate and the key.
  if (gnutls_certificate_set_key(id.credentials.get(), nullptr, 0, &pcert, 1, key.get()) < 0) {
    gnutls_pcert_deinit(&pcert);
    return std::nullopt;
  }
  // Gives up the handle without freeing it; otherwise the credentials would be left pointing at a
  // dead key.
  key.release();
  return id;
}

// Parses the presented DER certificate, takes out its public key and copies the raw bytes. It does
// not look at name, dates or issuer.
std::optional<PublicKey> peer_key(gnutls_session_t session) {
  unsigned int n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n != 1) return std::nullopt;
  gnutls_x509_crt_t raw_crt = nullptr;
  if (gnutls_x509_crt_init(&raw_crt) < 0) return std::nullopt;
  Crt crt(raw_crt);
  if (gnutls_x509_crt_import(crt.get(), &certs[0], GNUTLS_X509_FMT_DER) < 0) return std::nullopt;
  gnutls_pubkey_t raw_pub = nullptr;
  if (gnutls_pubkey_init(&raw_pub) < 0) return std::nullopt;
  Pubkey pub(raw_pub);
  if (gnutls_pubkey_import_x509(pub.get(), crt.get(), 0) < 0) return std::nullopt;
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  gnutls_datum_t x{nullptr, 0};
  gnutls_datum_t y{nullptr, 0};
  // An RSA key is refused by this call. A P-256 key gets through it and can also have a 32-byte x,
  // so the curve is tested below as well as the size.
  if (gnutls_pubkey_export_ecc_raw2(pub.get(), &curve, &x, &y, 0) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    PublicKey k{};
    std::copy(x.data, x.data + 32, k.begin());
    out = k;
  }
  // GnuTLS allocated these buffers and the key is copied by now, so they are freed whether or not
  // it was accepted. For Ed25519 y is null, which gnutls_free accepts.
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace orv::transport::quic::internal

namespace orv::transport::quic {

using internal::Credentials;

// Copies the pin and both names into the profile, so the caller's views need to last only for this
// call.
Result<TlsProfilePtr, std::string> pinned_client_profile(std::span<const uint8_t> pinned_der, std::string_view alpn,
                                                         std::string_view server_name) {
  ORV_TRY(internal::check_priority());
  gnutls_certificate_credentials_t raw = nullptr;
  const int rv = gnutls_certificate_allocate_credentials(&raw);
  if (rv < 0) return Err(internal::tls_message(rv));
  Credentials empty(raw);
  return TlsProfilePtr(std::make_shared<internal::PinnedClientProfile>(
      Bytes(pinned_der.begin(), pinned_der.end()), std::string(alpn), std::string(server_name), std::move(empty)));
}

// Key and serial are random, so each call gives a different certificate, and a client has to be
// pinned to the cert_der of the same call.
Result<ServerProfile, std::string> self_signed_server_profile(std::string_view common_name, std::string_view alpn) {
  using internal::Crt;
  using internal::Privkey;
  using internal::Pubkey;
  ORV_TRY(internal::check_priority());
  auto fail = [](int rv) { return Err(internal::tls_message(rv)); };
  int rv = 0;
  gnutls_privkey_t raw_key = nullptr;
  if ((rv = gnutls_privkey_init(&raw_key)) < 0) return fail(rv);
  Privkey key(raw_key);
  // GNUTLS_CURVE_TO_BITS puts the curve itself in the bits argument, so P-256 is named outright
  // rather than picked by key size.
  if ((rv = gnutls_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1),
                                    0)) < 0) {
    return fail(rv);
  }
  gnutls_pubkey_t raw_pub = nullptr;
  if ((rv = gnutls_pubkey_init(&raw_pub)) < 0) return fail(rv);
  Pubkey pub(raw_pub);
  if ((rv = gnutls_pubkey_import_privkey(pub.get(), key.get(), 0, 0)) < 0) return fail(rv);
  gnutls_x509_crt_t raw_crt = nullptr;
  if ((rv = gnutls_x509_crt_init(&raw_crt)) < 0) return fail(rv);
  Crt crt(raw_crt);
  unsigned char serial[8];
  randombytes_buf(serial, sizeof serial);
  // DER integers take their sign from the top bit; the mask turns a first byte of 0xC3 into 0x43.
  serial[0] &= 0x7F;  // a positive serial
  const time_t now = std::time(nullptr);
  const std::string cn(common_name);
  // Signing again comes last. Setting the common name by OID takes it as a plain value, so a comma
  // or equals sign in it is not parsed as a further part of the name.
  if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.get(), now + 365LL * 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_pubkey(crt.get(), pub.get())) < 0 ||
      (rv = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return fail(rv);
  }
  // Exported after signing, so these are the final bytes that a pinned client compares. GnuTLS
  // allocates the buffer, which is copied and then freed.
  gnutls_datum_t der{nullptr, 0};
  if ((rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der)) < 0) return fail(rv);
  ServerProfile out;
  out.cert_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  gnutls_certificate_credentials_t raw_cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&raw_cred)) < 0) return fail(rv);
  Credentials credentials(raw_cred);
  gnutls_pcert_st pcert;
  if ((rv = gnutls_pcert_import_x509(&pcert, crt.get(), 0)) < 0) return fail(rv);
  // On success the credentials own the certificate and the key.
  if ((rv = gnutls_certificate_set_key(credentials.get(), nullptr, 0, &pcert, 1, key.get())) < 0) {
    gnutls_pcert_deinit(&pcert);
    return fail(rv);
  }
  // As in make_identity, the credentials hold the key from here on, so the wrapper must not free
  // it.
  key.release();
  out.profile = std::make_shared<internal::CertificateServerProfile>(std::move(credentials), std::string(alpn));
  return out;
}

}  // namespace orv::transport::quic
