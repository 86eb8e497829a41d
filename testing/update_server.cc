/*
 * Runs an https and a plain http server on loopback, both feeding one handler that answers from a
 * table of routes. Each request is first recorded under mu_ (hit count, headers) and its route
 * copied out; the answer is then built without the lock, so a stalled or held answer does not
 * block the test's own calls. cv_ carries two kinds of news, a new hit and the release, and its
 * waiters recheck their own condition. Routes can be set while the servers run, and a path without
 * one gets a 404 that still counts as a hit.
 */
#include "testing/update_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace orv::testing {

namespace {

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("update server: ") + what);
}

// Adds one extension, given in OpenSSL's config text form. The certificate is passed as both
// issuer and subject because it signs itself. X509_add_ext stores a copy, so the local extension
// is freed here; -1 appends it at the end.
void add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  must(ext != nullptr, "extension");
  must(X509_add_ext(cert, ext, -1) == 1, "add extension");
  X509_EXTENSION_free(ext);
}

// make_certificate: a P-256 key and a self-signed certificate for
// 127.0.0.1 and localhost, valid from an hour ago for a day.
std::pair<std::unique_ptr<EVP_PKEY, KeyDeleter>, std::unique_ptr<X509, CertDeleter>> make_certificate() {
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(EVP_EC_gen("P-256"));
  must(key != nullptr, "key");
  std::unique_ptr<X509, CertDeleter> cert(X509_new());
  must(cert != nullptr, "certificate");
  // X.509 numbers versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour back keeps the certificate valid for a client whose clock runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  // Issuer equal to subject, together with CA:TRUE below, lets a client use this one certificate
  // as its trust root.
  X509_set_issuer_name(cert.get(), name);
  add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), NID_key_usage, "critical,keyCertSign,digitalSignature");
  // Clients connect by address, so the IP entry is needed for host name checks to match 127.0.0.1.
  add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  // Signing comes last, since the signature covers the fields and extensions set above.
  must(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
  return {std::move(key), std::move(cert)};
}

}  // namespace

// Defined here so that the header needs no httplib include; serve takes void pointers for the same
// reason.
struct UpdateServer::Servers {
  Servers(X509* cert, EVP_PKEY* key) : https(cert, key) {}
  httplib::SSLServer https;
  httplib::Server http;
};

UpdateServer::UpdateServer() {
  std::string templ = (std::filesystem::temp_directory_path() / "orv-update-server-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so templ holds the real folder name afterwards.
  must(::mkdtemp(templ.data()) != nullptr, "temporary folder");
  dir_ = templ;
  auto [key, cert] = make_certificate();
  ca_file_ = dir_ + "/ca.pem";
  FILE* f = std::fopen(ca_file_.c_str(), "w");
  must(f != nullptr, "ca file");
  PEM_write_X509(f, cert.get());
  std::fclose(f);

  // The TLS context takes its own references to the certificate and key, so the local owners may
  // go when the constructor ends.
  servers_ = std::make_unique<Servers>(cert.get(), key.get());
  must(servers_->https.is_valid(), "https server");
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req.path, &req, &res); };
  servers_->https.Get(".*", handler);
  servers_->http.Get(".*", handler);
  // The system picks a free port for each server, so several instances can run at once; a failed
  // bind gives -1, which the check below catches.
  https_port_ = servers_->https.bind_to_any_port("127.0.0.1");
  http_port_ = servers_->http.bind_to_any_port("127.0.0.1");
  must(https_port_ > 0 && http_port_ > 0, "bind");
  https_thread_ = std::thread([this] { servers_->https.listen_after_bind(); });
  http_thread_ = std::thread([this] { servers_->http.listen_after_bind(); });
  // The sockets listen from bind on, so a client may connect at once; but a
  // stop() before a server runs would be lost, so wait until both run.
  while (!servers_->https.is_running() || !servers_->http.is_running()) std::this_thread::yield();
}

// The release must come first: a handler waiting in wait_release would keep its server from
// finishing, and the joins would then hang. The folder goes last, and an error in removing it is
// ignored.
UpdateServer::~UpdateServer() {
  release();
  servers_->https.stop();
  servers_->http.stop();
  https_thread_.join();
  http_thread_.join();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string UpdateServer::https_url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

std::string UpdateServer::http_url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

void UpdateServer::route(const std::string& path, Route r) {
  conc::MutexLock l(mu_);
  routes_[path] = std::move(r);
}

// Asking about a path that was never requested gives 0 and adds no entry.
int UpdateServer::hits(const std::string& path) const {
  conc::MutexLock l(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

// Gives an empty string both when the path was never requested and when the header was absent. The
// name is matched case-sensitively, so it must be spelled as the client sent it.
std::string UpdateServer::header(const std::string& path, const std::string& name) const {
  conc::MutexLock l(mu_);
  auto it = headers_.find(path);
  if (it == headers_.end()) return "";
  auto h = it->second.find(name);
  return h == it->second.end() ? "" : h->second;
}

// Has no timeout, so it blocks for as long as the requests fail to come. A hit is counted before
// its answer is built, so this can return while that answer is still held.
void UpdateServer::wait_for_hits(const std::string& path, int n) {
  conc::MutexLock l(mu_);
  cv_.wait(mu_, [&]() ORV_REQUIRES(mu_) { return hits_[path] >= n; });
}

uint64_t UpdateServer::body_bytes_sent(const std::string& path) const {
  conc::MutexLock l(mu_);
  auto it = sent_.find(path);
  return it == sent_.end() ? 0 : it->second;
}

// Released stays set for the server's lifetime: later kHold and kStall requests no longer wait.
void UpdateServer::release() {
  {
    conc::MutexLock l(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void UpdateServer::serve(const std::string& path, const void* request, void* response) {
  const auto& req = *static_cast<const httplib::Request*>(request);
  auto& res = *static_cast<httplib::Response*>(response);
  Route r;
  {
    conc::MutexLock l(mu_);
    ++hits_[path];
    auto& kept = headers_[path];
    // Cleared so that headers from an earlier request do not linger; a repeated header keeps only
    // one of its values.
    kept.clear();
    for (const auto& [name, value] : req.headers) kept[name] = value;
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      cv_.notify_all();
      res.status = 404;
      return;
    }
    r = it->second;
  }
  cv_.notify_all();
  // A redirect wins over the mode, and no body bytes are counted for it.
  if (!r.redirect.empty()) {
    res.set_redirect(r.redirect, 302);
    return;
  }
  // Captures path by value because the content providers below run after serve has returned; they
  // copy the body for the same reason.
  auto count = [this, path](uint64_t n) {
    conc::MutexLock l(mu_);
    sent_[path] += n;
  };
  auto wait_release = [this] {
    conc::MutexLock l(mu_);
    cv_.wait(mu_, [this]() ORV_REQUIRES(mu_) { return released_; });
  };
  const std::string body = r.body;
  switch (r.mode) {
    case Route::Mode::kWhole:
      count(body.size());
      res.set_content(body, "application/octet-stream");
      return;
    case Route::Mode::kHold:
      wait_release();
      count(body.size());
      res.set_content(body, "application/octet-stream");
      return;
    case Route::Mode::kNoLength:
      res.set_chunked_content_provider("application/octet-stream",
                                       [body, count](size_t offset, httplib::DataSink& sink) {
                                         // Chunks of up to 7 bytes, so there are several.
                                         if (offset >= body.size()) {
                                           sink.done();
                                           return true;
                                         }
                                         // A 16-byte body goes out as 7, 7 and 2 bytes, and the
                                         // call at offset 16 then ends the stream.
                                         const size_t n = std::min<size_t>(7, body.size() - offset);
                                         count(n);
                                         return sink.write(body.data() + offset, n);
                                       });
      return;
    case Route::Mode::kAnnounce:
      res.set_content_provider(static_cast<size_t>(r.announced), "application/octet-stream",
                               [body, count](size_t offset, size_t, httplib::DataSink& sink) {
                                 // With 100 announced and a 10-byte body, the first call writes
                                 // all 10; the next, at offset 10, returns false, which drops the
                                 // connection 90 bytes short.
                                 if (offset >= body.size()) return false;
                                 count(body.size() - offset);
                                 return sink.write(body.data() + offset, body.size() - offset);
                               });
      return;
    case Route::Mode::kStall:
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, count, wait_release](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends one byte, so the next comes at offset 1
                                 // and waits. After the release it returns false, so the rest of
                                 // the body is never sent.
                                 if (offset == 0 && !body.empty()) {
                                   count(1);
                                   return sink.write(body.data(), 1);
                                 }
                                 wait_release();
                                 return false;
                               });
      return;
  }
}

}  // namespace orv::testing
