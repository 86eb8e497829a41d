/*
 * Runs one blocking HTTPS GET through libcurl and streams the body into a caller's sink. fetch
 * checks the headers, sets up a handle and performs the transfer; meanwhile the header, body and
 * progress callbacks share a Transfer on fetch's stack. A callback that ends the transfer records
 * its reason there first, and fetch turns that reason, or else curl's own code, into the error
 * text. fetch_text is the same path with a sink that appends to a string.
 */
#include "desktop/updater/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orv::desktop::updater {

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init() {
  // Requests may start on several threads at once, so call_once makes the first one initialise
  // libcurl while the others wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), so one range
  // check covers both.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Why a transfer stopped, when curl's own code does not say it well.
enum class Stop { kNone, kTooLarge, kSinkRefused, kCancelled, kBadStatus };

// State of one fetch, reached by the callbacks through their user pointer. It needs no lock,
// because curl calls them on the thread inside curl_easy_perform. started becomes true only once a
// 200 response within the size limit is accepted, and received never exceeds max_bytes.
struct Transfer {
  CURL* curl = nullptr;
  const Request* req = nullptr;
  const BodySink* sink = nullptr;
  uint64_t received = 0;
  bool started = false;
  long status = 0;
  Stop stop = Stop::kNone;
};

// curl passes one header line per call, not NUL-terminated, hence the explicit length. Only the
// blank line that closes a header block leads to a decision; returning a count other than len
// aborts the transfer.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const std::string_view line(data, len);
  // Trailers after a chunked body end with a blank line too; the response
  // has started by then and nothing more is announced.
  if (t->started || (line != "\r\n" && line != "\n")) return len;
  // The end of one response's headers: redirects pass by here too.
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  t->status = code;
  // started stays false for a redirect, so the response that follows is judged afresh.
  if (code >= 300 && code < 400) return len;
  if (code != 200) {
    t->stop = Stop::kBadStatus;
    return 0;
  }
  // The length stays negative when the server announces none; the sink then gets nullopt and
  // on_body alone enforces the limit.
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<uint64_t>(length) > t->req->max_bytes) {
    // Refused before a byte of the body is read.
    t->stop = Stop::kTooLarge;
    return 0;
  }
  t->started = true;
  if (t->sink->started) {
    t->sink->started(length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt);
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  // A 3xx answer that curl does not follow, such as one without a Location, can deliver a body
  // although no response was accepted.
  if (!t->started) {
    t->stop = Stop::kBadStatus;
    return 0;
  }
  // Subtracting cannot wrap, since received is at most max_bytes, whereas adding len could. With a
  // limit of 100 and 90 received, a chunk of 10 passes and one of 11 is refused before the sink
  // sees any of it.
  if (len > t->req->max_bytes - t->received) {
    t->stop = Stop::kTooLarge;
    return 0;
  }
  t->received += len;
  if (len > 0 && !t->sink->chunk(ByteView(reinterpret_cast<const uint8_t*>(data), len))) {
    t->stop = Stop::kSinkRefused;
    return 0;
  }
  return len;
}

// on_progress runs at least once a second while a transfer waits, so a stop
// is seen even when the server sends nothing.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  for (const std::stop_token& s : t->req->stops) {
    if (s.stop_requested()) {
      t->stop = Stop::kCancelled;
      // A nonzero answer makes curl abort the transfer.
      return 1;
    }
  }
  return 0;
}

std::string curl_text(CURLcode code, const char* detail) {
  // The error buffer holds the more specific text but may be left empty, in which case curl's
  // general text for the code is used.
  std::string text = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(code);
  return text;
}

}  // namespace

// An empty value is allowed here; fetch has its own form for sending it.
Result<void, std::string> check_header(const Header& h) {
  if (h.name.empty()) return Err(std::string("a request header has no name"));
  for (unsigned char c : h.name) {
    if (!is_token_char(c)) return Err("the request header name \"" + h.name + "\" is not allowed");
  }
  for (unsigned char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Err("the value of the request header " + h.name + " holds a line break");
    }
  }
  return Ok();
}

Result<void, std::string> fetch(const TransportLimits& limits, const Request& req, const BodySink& sink) {
  global_init();
  // The headers are all checked before a handle exists, so a bad one fails without any network
  // traffic.
  for (const Header& h : req.headers) ORV_TRY(check_header(h));
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Err(std::string("the download could not start"));
  // curl keeps the pointer to this list and makes no copy, so the list has to live until the
  // transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const Header& h : req.headers) {
    // "Name:" alone would make curl drop the header; "Name;" sends it empty.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // On failure the old list is untouched and still owned by headers, which frees it. On success
    // the returned head is usually the same pointer, so it must be released before reset, or reset
    // would free the list it has just taken.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return Err(std::string("the download could not start"));
    (void)headers.release();
    headers.reset(grown);
  }
  Transfer t;
  t.curl = curl.get();
  t.req = &req;
  t.sink = &sink;
  char detail[CURL_ERROR_SIZE] = {0};
  CURL* e = curl.get();
  bool ok = true;
  // Collects failures across the calls: once one option is refused, ok stays false.
  auto set = [&ok](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(e, CURLOPT_MAXREDIRS, limits.max_redirects));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Left unset, curl uses its default certificate store.
  if (!limits.ca_file.empty()) set(curl_easy_setopt(e, CURLOPT_CAINFO, limits.ca_file.c_str()));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, limits.connect_timeout_ms));
  if (req.timeout_ms > 0) set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms)));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, limits.low_speed_seconds));
  set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req.max_bytes)));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  if (headers) set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &t));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail));
  // Going on with a refused option could drop a restriction such as https only, so nothing is
  // sent.
  if (!ok) return Err(std::string("the download could not start"));
  const CURLcode code = curl_easy_perform(e);
  // The recorded reason comes before curl's code, because a transfer aborted by a callback shows
  // there only as a general write or callback error.
  switch (t.stop) {
    case Stop::kTooLarge:
      return Err("the update server sent more than " + std::to_string(req.max_bytes) + " bytes");
    case Stop::kCancelled:
      return Err(std::string("the request was cancelled"));
    case Stop::kBadStatus:
      return Err("the update server answered with status " + std::to_string(t.status));
    case Stop::kSinkRefused:
      return Err(std::string("the update could not be saved"));
    case Stop::kNone:
      break;
  }
  switch (code) {
    case CURLE_OK:
      break;
    // curl applies the size option itself and may stop before the callbacks do; the text matches
    // kTooLarge.
    case CURLE_FILESIZE_EXCEEDED:
      return Err("the update server sent more than " + std::to_string(req.max_bytes) + " bytes");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Err(std::string("an address on the way to the update is not https"));
    case CURLE_TOO_MANY_REDIRECTS:
      return Err(std::string("the update server redirected too many times"));
    case CURLE_OPERATION_TIMEDOUT:
      return Err("the update server stopped answering in time: " + curl_text(code, detail));
    default:
      return Err("the update server could not be reached: " + curl_text(code, detail));
  }
  // curl also reports success for a 3xx it did not follow and that had no body. No callback set a
  // stop reason then, so only started shows that nothing was accepted.
  if (!t.started) return Err("the update server answered with status " + std::to_string(t.status));
  return Ok();
}

Result<std::string, std::string> fetch_text(const TransportLimits& limits, const Request& req) {
  std::string body;
  BodySink sink;
  // started is left empty, which on_header allows for. The chunk callback may hold body by
  // reference because fetch returns only when the transfer has ended; on failure the partial body
  // is discarded.
  sink.chunk = [&body](ByteView chunk) {
    body.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return true;
  };
  ORV_TRY(fetch(limits, req, sink));
  return body;
}

}  // namespace orv::desktop::updater
