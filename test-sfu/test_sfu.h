// TestSfu: the project's own call server for tests, a real QUIC server on
// 127.0.0.1 (and ::1 where that binds) that speaks the control protocol of
// the call-server client: a self-signed ECDSA P-256 certificate (CN
// "sfu.test"), the protocol name "orvane-sfu/1", length-prefixed versioned
// frames on the first stream of each connection.
//
// Per connection the first frame must be a Join. Its token must be signed
// by the relay id the server was started with (else Refused 0), its last
// field, the test relay's expiry in Unix milliseconds, must not lie before
// the clock (else Refused 2), and its room's slot must not be held by
// another live connection (else Refused 1); then the server answers
// Welcome with the token's slot. Subscribe and Unsubscribe update the
// connection's subscription set and the frame log, unanswered. A second
// Join, an oversize frame or one that does not decode closes the
// connection; closing frees its slot.
//
// Test controls: the frame log, the tokens received, subscriptions, live
// slots, counts, wait_for (woken on every change), and faults for the next
// connections. It never binds anything but loopback.
//
// Thread contract: every method may be called from any thread while the
// server runs; connections are served on the server's own threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/clock.h"
#include "core/base/result.h"
#include "core/records/call.h"
#include "core/records/names.h"

namespace orv::test_sfu {

struct Options {
  // relay_id: the key whose room tokens are admitted.
  records::Key32 relay_id{};
  // clock: for the tokens' expiry; null is the system clock. Must outlive
  // the server.
  const Clock* clock = nullptr;
  // port: 0 picks free ports (IPv4 and IPv6 may differ).
  uint16_t port = 0;
  // alpn: the protocol name served; another one only in tests that show a
  // client refuses it.
  std::string alpn = "orvane-sfu/1";
};

// Fault makes one connection misbehave.
//   kSilent: read the Join, then answer nothing until release().
//   kRawReply: answer the Join with `raw` bytes as they are.
//   kRefuse: answer the Join with Refused `reason`.
//   kCloseAfterWelcome: answer Welcome, then close the connection.
//   kStallAfterWelcome: answer Welcome, then read nothing until release().
struct Fault {
  enum class Kind : uint8_t { kSilent, kRawReply, kRefuse, kCloseAfterWelcome, kStallAfterWelcome };
  Kind kind = Kind::kSilent;
  Bytes raw;
  uint32_t reason = 0;
};

using Subscription = std::pair<uint64_t, records::MediaKind>;

class TestSfu {
 public:
  // start binds, makes the certificate and starts serving.
  static Result<std::unique_ptr<TestSfu>, std::string> start(Options options);
  ~TestSfu();
  TestSfu(const TestSfu&) = delete;
  TestSfu& operator=(const TestSfu&) = delete;

  // addr is "127.0.0.1:port"; addr_v6 "[::1]:port", none when ::1 did not
  // bind.
  std::string addr() const;
  std::optional<std::string> addr_v6() const;
  const Bytes& cert_der() const;

  // log lists every frame handled, in order: "join <slot>",
  // "subscribe <slot> <kind> <option>", "unsubscribe <slot> <kind>".
  std::vector<std::string> log() const;
  // tokens are the Join tokens received, in their wire encoding.
  std::vector<Bytes> tokens() const;
  // subscriptions is the set held by the live connection that holds slot
  // `slot` of `room` (empty when none does).
  std::set<Subscription> subscriptions(const records::Id16& room, uint64_t slot) const;
  // live_slots are the slots of `room` held by live connections.
  std::set<uint64_t> live_slots(const records::Id16& room) const;
  // connection_count: connections accepted so far; live_count: those not
  // yet ended.
  size_t connection_count() const;
  // connection_families: the address family (AF_INET, AF_INET6) of each
  // connection accepted, in order.
  std::vector<int> connection_families() const;
  size_t live_count() const;

  // wait_for waits until pred holds, checked on every change; false only
  // when a long hang guard runs out.
  bool wait_for(const std::function<bool(const TestSfu&)>& pred) const;

  // fault_next applies `fault` to the next n connections accepted.
  void fault_next(size_t n, Fault fault);
  // release lets every silent connection go on.
  void release();

  // stop ends every connection and the server; start's threads are joined.
  void stop();

  struct Impl;

 private:
  explicit TestSfu(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orv::test_sfu
