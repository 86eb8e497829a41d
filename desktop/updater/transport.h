// The updater's HTTPS transport over libcurl.
//
// Every request is a GET over https only, redirects included (a release
// host may send a download on to a storage host, never to plain http),
// with the system's certificate store unless a test names a CA file, no
// proxy, no content decoding, and a connect timeout. Bodies are bounded in
// size and speed, and every request ends early once any of its stop tokens
// is requested, so a stalled or hostile server cannot hang a task or fill
// the disk.
//
// Thread contract: the functions keep no state and may run on any thread
// at once; each request owns its own curl handle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace orv::desktop::updater {

struct TransportLimits {
  long connect_timeout_ms = 10000;
  long max_redirects = 5;
  // A transfer that moves less than 1 byte a second for this long stops.
  long low_speed_seconds = 60;
  // ca_file: a PEM file of trusted roots; empty means the system's store.
  std::string ca_file;
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// check_header refuses a name that is not an HTTP token and a value with a
// line break or a NUL, which would let the page add headers or requests of
// its own.
Result<void, std::string> check_header(const Header& h);

struct Request {
  std::string url;
  std::vector<Header> headers;
  // timeout_ms bounds the whole request; 0 leaves it to the speed limit.
  uint64_t timeout_ms = 0;
  // max_bytes: a larger announced length is refused before the body is
  // read, and a body without one stops once it passes this size.
  uint64_t max_bytes = 0;
  std::vector<std::stop_token> stops;
};

// BodySink receives a response: `started` once the final response's
// headers are in (with its length when announced), then `chunk` per chunk
// of the body; a false answer from `chunk` stops the transfer as failed.
struct BodySink {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<bool(ByteView chunk)> chunk;
};

// fetch runs `req` into `sink`. A failure is a text for the page: no
// connection, a certificate the store does not trust, an http redirect, a
// status that is not 200, a body too large, a stall, a time-out, a stop.
Result<void, std::string> fetch(const TransportLimits& limits, const Request& req, const BodySink& sink);

// fetch_text reads a whole body into memory within req.max_bytes.
Result<std::string, std::string> fetch_text(const TransportLimits& limits, const Request& req);

}  // namespace orv::desktop::updater
