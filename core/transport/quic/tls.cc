#include "core/transport/quic/internal/tls.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <ctime>

namespace orv::transport::quic::internal {

namespace {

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

gnutls_datum_t datum(const uint8_t* p, size_t n) {
  return gnutls_datum_t{const_cast<unsigned char*>(p), static_cast<unsigned int>(n)};
}

}  // namespace

PublicKey public_key_of(const SecretArray<32>& seed) {
  PublicKey pk{};
  SecretArray<crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return pk;
}

bool is_valid_point(const PublicKey& key) { return crypto_core_ed25519_is_valid_point(key.data()) == 1; }

std::optional<TlsIdentity> make_identity(const SecretArray<32>& seed) {
  TlsIdentity id;
  id.public_key = public_key_of(seed);

  gnutls_privkey_t raw_key = nullptr;
  if (gnutls_privkey_init(&raw_key) < 0) return std::nullopt;
  Privkey key(raw_key);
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
  const time_t now = std::time(nullptr);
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
  gnutls_pcert_st pcert;
  if (gnutls_pcert_import_x509(&pcert, crt.get(), 0) < 0) return std::nullopt;
  // On success the credentials own the certificate and the key.
  if (gnutls_certificate_set_key(id.credentials.get(), nullptr, 0, &pcert, 1, key.get()) < 0) {
    gnutls_pcert_deinit(&pcert);
    return std::nullopt;
  }
  key.release();
  return id;
}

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
  if (gnutls_pubkey_export_ecc_raw2(pub.get(), &curve, &x, &y, 0) < 0) return std::nullopt;
  std::optional<PublicKey> out;
  if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
    PublicKey k{};
    std::copy(x.data, x.data + 32, k.begin());
    out = k;
  }
  gnutls_free(x.data);
  gnutls_free(y.data);
  return out;
}

}  // namespace orv::transport::quic::internal
