// In-memory peer transports for tests: a FakeBinder hands out
// FakePeerTransports whose endpoint key is the public key of the secret it
// was bound with, so tests see the real derivation. Links are FakePeerLinks
// that record the reason they were closed with. Nothing touches a socket.
//
// Thread contract: every type here is safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto/ed25519.h"
#include "core/transport/hub/peer_transport.h"

namespace orv::engine::testing {

class FakePeerLink final : public transport::PeerLink {
 public:
  explicit FakePeerLink(records::Key32 remote) : remote_(remote) {}
  records::Key32 remote_key() const override { return remote_; }
  bool path_is_relayed() const override { return false; }
  void close(std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reason_) reason_ = std::string(reason);
    closed_ = true;
  }
  bool is_closed() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // peer_closes: the other side ended the link (no local reason).
  void peer_closes() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  std::optional<std::string> close_reason() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reason_;
  }

 private:
  records::Key32 remote_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::optional<std::string> reason_;
};

class FakePeerTransport final : public transport::PeerTransport {
 public:
  explicit FakePeerTransport(records::Key32 endpoint_key, uint16_t port) {
    address_.endpoint_key = endpoint_key;
    address_.addresses.push_back(records::socket_address::V4{{127, 0, 0, 1}, port});
  }
  transport::PeerAddress endpoint_address() const override { return address_; }
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> connect(
      const transport::PeerAddress& to) override {
    if (to.addresses.empty()) return Err(transport::PeerError{});
    return std::shared_ptr<transport::PeerLink>(std::make_shared<FakePeerLink>(to.endpoint_key));
  }
  Result<std::shared_ptr<transport::PeerLink>, transport::PeerError> accept() override {
    return Err(transport::PeerError{});
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  transport::PeerAddress address_;
  std::atomic<bool> closed_{false};
};

// FakeBinder counts binds, can fail the next ones, and can hold a bind until
// released so tests can line up a second caller behind it.
class FakeBinder final : public transport::TransportBinder {
 public:
  Result<std::shared_ptr<transport::PeerTransport>, transport::PeerError> bind(
      const SecretArray<32>& secret_key) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++binds_;
    entered_.notify_all();
    released_cv_.wait(lock, [&] { return !hold_; });
    if (failures_ > 0) {
      --failures_;
      return Err(transport::PeerError{});
    }
    auto pair = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed(secret_key.span()));
    last_ = std::make_shared<FakePeerTransport>(pair.public_key(), static_cast<uint16_t>(40000 + binds_));
    return std::shared_ptr<transport::PeerTransport>(last_);
  }
  void fail_next(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    failures_ = n;
  }
  void hold() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    released_cv_.notify_all();
  }
  // wait_for_binds blocks until at least n binds have begun.
  void wait_for_binds(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    entered_.wait(lock, [&] { return binds_ >= n; });
  }
  int binds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return binds_;
  }
  std::shared_ptr<FakePeerTransport> last() const {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable entered_;
  std::condition_variable released_cv_;
  int binds_ = 0;
  int failures_ = 0;
  bool hold_ = false;
  std::shared_ptr<FakePeerTransport> last_;
};

}  // namespace orv::engine::testing
