// UpdateServer: a release host for tests, on 127.0.0.1 only.
//
// It serves https with a certificate made when it starts (its PEM is
// ca_file(), for the client under test to trust) and, beside it, plain
// http, so that a redirect from one to the other can be refused. Each path
// is served as its Route says: whole, without a length, with a length
// announced but never sent, stalled after its first byte, held until the
// test releases it, or redirected.
//
// Thread contract: every member may be called from any thread; the server
// answers on threads of its own. The destructor releases held answers and
// stops both servers.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/base/thread_annotations.h"
#include "core/concurrency/mutex.h"

namespace orv::testing {

struct Route {
  enum class Mode {
    kWhole,     // the body with its Content-Length
    kNoLength,  // the body in chunks, no Content-Length
    kAnnounce,  // Content-Length `announced`, then the body, then the end
    kStall,     // the body's first byte, then nothing until release()
    kHold,      // nothing at all until release(), then the body
  };
  Mode mode = Mode::kWhole;
  std::string body;
  uint64_t announced = 0;
  // redirect: answer 302 to this address instead.
  std::string redirect;

  static Route of(Mode m, std::string b, uint64_t announced_length = 0) {
    Route r;
    r.mode = m;
    r.body = std::move(b);
    r.announced = announced_length;
    return r;
  }
  static Route to(std::string address) {
    Route r;
    r.redirect = std::move(address);
    return r;
  }
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // ca_file: the PEM of the https certificate, which is its own root.
  const std::string& ca_file() const { return ca_file_; }
  std::string https_url(std::string_view path) const;
  std::string http_url(std::string_view path) const;

  void route(const std::string& path, Route r) ORV_EXCLUDES(mu_);
  // hits counts the requests for `path` on either server.
  int hits(const std::string& path) const ORV_EXCLUDES(mu_);
  // header is the value of `name` on the last request for `path`.
  std::string header(const std::string& path, const std::string& name) const ORV_EXCLUDES(mu_);
  // wait_for_hits blocks until `path` has had `n` requests.
  void wait_for_hits(const std::string& path, int n) ORV_EXCLUDES(mu_);
  // body_bytes_sent counts the body bytes written for `path`.
  uint64_t body_bytes_sent(const std::string& path) const ORV_EXCLUDES(mu_);
  // release lets every stalled and held answer go on.
  void release() ORV_EXCLUDES(mu_);

 private:
  struct Servers;
  void serve(const std::string& path, const void* request, void* response) ORV_EXCLUDES(mu_);

  std::string dir_;
  std::string ca_file_;
  int https_port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<Servers> servers_;
  std::thread https_thread_;
  std::thread http_thread_;

  mutable conc::Mutex mu_;
  std::condition_variable_any cv_;
  bool released_ ORV_GUARDED_BY(mu_) = false;
  std::map<std::string, Route> routes_ ORV_GUARDED_BY(mu_);
  std::map<std::string, int> hits_ ORV_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> sent_ ORV_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, std::string>> headers_ ORV_GUARDED_BY(mu_);
};

}  // namespace orv::testing
