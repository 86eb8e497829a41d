// Misbehaviour the test relay can be told to show on one route, so that a
// client's handling of every failure a real network or a broken relay can
// produce is tested against a real HTTP exchange.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/base/bytes.h"

namespace orv::test_relay {

// FaultMode replaces or bends the relay's reply on a route.
struct FaultMode {
  enum class Kind : uint8_t {
    kStatus,         // reply `status` with `body` instead of handling the request
    kOneByteShort,   // handle it, then drop the last byte of the reply body
    kOneByteLong,    // handle it, then append one 0x00 byte to the reply body
    kDelay,          // wait `delay` (cut short when the relay stops), then handle it
    kDrop,           // send the reply head, then close the connection with no body
    kFalseLength,    // handle it, announce `extra` more bytes than are sent, then close
    kOversize,       // reply 200 with `size` zero bytes, streamed, never held in memory
    kHold,           // wait until the test releases the route (or the relay stops), then handle it
    kHandledThenStatus,  // handle it (its effects stay), then reply `status` with `body` instead
  };

  Kind kind = Kind::kStatus;
  uint16_t status = 500;
  Bytes body;
  std::chrono::milliseconds delay{0};
  uint64_t extra = 1;
  uint64_t size = 0;
  // announce_length: kOversize states its size in Content-Length (true) or
  // streams chunked with no stated size (false).
  bool announce_length = true;
  // times: how many requests the fault applies to before the route behaves
  // again; 0 means every request until the fault is cleared.
  uint32_t times = 0;
  // spared: how many requests of the route, counted from when the fault was
  // set, are served normally before the fault applies (see from_request).
  uint32_t spared = 0;

  static FaultMode with_status(uint16_t status, Bytes body = {}) {
    FaultMode f;
    f.kind = Kind::kStatus;
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  // handled_then_status lets the relay handle the request as usual, keeping
  // whatever it stored, and answers `status` with `body` in place of its
  // own reply: a relay that does the work and says otherwise.
  static FaultMode handled_then_status(uint16_t status, Bytes body = {}) {
    FaultMode f = with_status(status, std::move(body));
    f.kind = Kind::kHandledThenStatus;
    return f;
  }
  // raw_body answers 200 with exactly these bytes.
  static FaultMode raw_body(Bytes body) { return with_status(200, std::move(body)); }
  static FaultMode one_byte_short() { return of(Kind::kOneByteShort); }
  static FaultMode one_byte_long() { return of(Kind::kOneByteLong); }
  static FaultMode delayed(std::chrono::milliseconds d) {
    FaultMode f = of(Kind::kDelay);
    f.delay = d;
    return f;
  }
  // held keeps each request waiting at the relay until the test calls
  // TestRelay::release_held for the route; TestRelay::wait_until_held tells
  // the test that a request has arrived. Nothing is timed.
  static FaultMode held() { return of(Kind::kHold); }
  static FaultMode dropped_connection() { return of(Kind::kDrop); }
  static FaultMode false_content_length(uint64_t extra_bytes = 1) {
    FaultMode f = of(Kind::kFalseLength);
    f.extra = extra_bytes;
    return f;
  }
  static FaultMode oversize(uint64_t bytes, bool announce = true) {
    FaultMode f = of(Kind::kOversize);
    f.size = bytes;
    f.announce_length = announce;
    return f;
  }
  FaultMode& for_times(uint32_t n) {
    times = n;
    return *this;
  }
  // from_request makes the fault apply from the route's n-th request after
  // it was set (1 is the next one): the earlier ones are served normally,
  // and `times` counts from the first request it applies to.
  FaultMode& from_request(uint32_t n) {
    spared = n > 0 ? n - 1 : 0;
    return *this;
  }

 private:
  static FaultMode of(Kind k) {
    FaultMode f;
    f.kind = k;
    return f;
  }
};

}  // namespace orv::test_relay
