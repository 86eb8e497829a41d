// CannedServer: an HTTP server on 127.0.0.1 for the relay client's tests.
// Each route (method and target, query included) answers with canned bytes
// or a fault; every request is recorded and distinct client connections are
// counted. Test-only.
//
// Thread contract: routes may be set and records read from the test thread
// while the server's worker threads answer; one mutex guards both.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"

namespace orv::relay::testing {

enum class Fault {
  kNone,
  kShortBody,       // states the body's length, sends one byte less, closes
  kLongBody,        // states the body's length minus one, sends all of it
  kDelay,           // waits until released (past the client's time limit)
  kNoBody,          // states a length, sends nothing, closes (dropped mid-reply)
  kOversizeLength,  // states `length` and streams filler until the client leaves
  kOversizeStream,  // no stated length (chunked); streams filler until the client leaves
  kOversizeHeld,    // states `length`, then holds the body back until released
};

struct Canned {
  int status = 200;
  Bytes body;
  Fault fault = Fault::kNone;
  size_t length = 0;    // the stated length for kOversizeLength and kOversizeHeld
  std::string location = {};  // a Location header, when not empty
};

struct Recorded {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  Bytes body;
};

class CannedServer {
 public:
  CannedServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      serve(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would
    // hang, so wait for the loop to start.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CannedServer() {
    release();
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void set(const std::string& method, const std::string& target, Canned canned) {
    std::lock_guard lock(mu_);
    routes_[method + " " + target] = std::move(canned);
  }
  // release lets every delayed reply go.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // wait_for_request blocks until n requests have arrived.
  void wait_for_requests(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return requests_.size() >= n; });
  }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t connections() {
    std::lock_guard lock(mu_);
    return ports_.size();
  }
  // bytes_sent: filler bytes written by the oversize faults.
  size_t bytes_sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    Canned c;
    {
      std::lock_guard lock(mu_);
      Recorded r{req.method, req.target, std::nullopt, std::nullopt,
                 Bytes(req.body.begin(), req.body.end())};
      if (req.has_header("authorization")) r.authorization = req.get_header_value("authorization");
      if (req.has_header("content-type")) r.content_type = req.get_header_value("content-type");
      requests_.push_back(std::move(r));
      ports_.insert(req.remote_port);
      cv_.notify_all();
      auto it = routes_.find(req.method + " " + req.target);
      if (it == routes_.end()) {
        res.status = 599;
        return;
      }
      c = it->second;
    }
    res.status = c.status;
    if (!c.location.empty()) res.set_header("Location", c.location);
    auto body = std::make_shared<std::string>(c.body.begin(), c.body.end());
    const std::string type = "application/octet-stream";
    switch (c.fault) {
      case Fault::kNone:
        res.set_content(*body, type);
        return;
      case Fault::kDelay: {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
        res.set_content(*body, type);
        return;
      }
      case Fault::kShortBody:
        res.set_content_provider(body->size(), type,
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body->data(), body->size() - 1);
                                   return false;
                                 });
        return;
      case Fault::kLongBody:
        res.set_content_provider(body->size() - 1, type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) sink.write(body->data(), body->size());
                                   return true;
                                 });
        return;
      case Fault::kNoBody:
        res.set_content_provider(body->size(), type,
                                 [](size_t, size_t, httplib::DataSink&) { return false; });
        return;
      case Fault::kOversizeLength:
        res.set_content_provider(c.length, type,
                                 [this](size_t, size_t left, httplib::DataSink& sink) {
                                   return filler(sink, left);
                                 });
        return;
      case Fault::kOversizeHeld:
        // The head goes out at once; no body byte is written before the
        // test lets it, so any body byte the client reads was released.
        res.set_content_provider(c.length, type,
                                 [this](size_t, size_t left, httplib::DataSink& sink) {
                                   {
                                     std::unique_lock lock(mu_);
                                     cv_.wait_for(lock, std::chrono::seconds(20),
                                                  [&] { return released_; });
                                   }
                                   return filler(sink, left);
                                 });
        return;
      case Fault::kOversizeStream:
        res.set_chunked_content_provider(type, [this](size_t, httplib::DataSink& sink) {
          return filler(sink, SIZE_MAX);
        });
        return;
    }
  }

  bool filler(httplib::DataSink& sink, size_t left) {
    static const std::string kChunk(64 * 1024, 'z');
    size_t n = std::min(left, kChunk.size());
    if (!sink.is_writable() || !sink.write(kChunk.data(), n)) return false;
    std::lock_guard lock(mu_);
    sent_ += n;
    return true;
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Canned> routes_;
  std::vector<Recorded> requests_;
  std::set<int> ports_;
  size_t sent_ = 0;
  bool released_ = false;
};

}  // namespace orv::relay::testing
