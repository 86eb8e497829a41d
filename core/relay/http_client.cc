/*
 * Sends the relay's HTTP requests through libcurl and turns the replies into records or typed
 * failures. An operation builds a path and body and picks one of two clients: the pooled one,
 * whose requests share connections, or the unpooled one, which opens a connection for each
 * request. All requests meet in send, where curl callbacks cap the reply, watch for a stop and
 * prevent a second sending of anything but a GET. Status and refusal handling follows, then
 * decoding. Requests run on a counted reference to their client, so the clients can be replaced
 * while requests are under way.
 */
#include "core/relay/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/base/secret.h"
#include "core/base/wait_hooks.h"
#include "core/records/versioned.h"
#include "core/relay/reply_rules.h"

namespace orv::relay {

namespace internal {

// HttpClient is one HTTP client: its limits, the curl handles its finished
// requests left idle, and, for the pooled client, the connection cache that
// its requests share. Held by shared_ptr: a request keeps the client it
// started on alive until it finishes, so a replaced client's connections
// close only after its last request.
//
// A request takes an idle handle when there is one, so that it does not pay
// for a new handle and its internals (the event loop with its wake-up
// socket pair) each time; only a handle whose request ended well goes back,
// reset to no options. Whether a kept connection is still fit to use is
// curl's to judge (a dead one is not reused, an idle one is closed with
// age); a request that failed in any way takes its handle with it.
class HttpClient {
 public:
  // The idle handles go first: they still name the share.
  ~HttpClient() {
    // This body runs before the members are destroyed. curl_easy_reset leaves a handle attached to
    // its share, and curl_share_cleanup refuses a share that is still in use, so these handles
    // must be gone before the deleter of share_ runs.
    for (CURL* e : idle_) curl_easy_cleanup(e);
  }

  // Gives null when the share cannot be made or set up. An unpooled client has no share, so
  // share() is null for it and none of those steps can fail.
  static std::shared_ptr<HttpClient> make(bool pooled, RelayClientOptions options) {
    auto c = std::shared_ptr<HttpClient>(new HttpClient(pooled, options));
    if (pooled) {
      c->share_.reset(curl_share_init());
      if (!c->share_) return nullptr;
      CURLSH* sh = c->share_.get();
      // The chain stops at the first failure. The share keeps c.get() as a raw pointer for the
      // lock callbacks, which is why the object must stay at one address for as long as the share
      // lives.
      bool ok = curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &HttpClient::lock) == CURLSHE_OK &&
                curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock) == CURLSHE_OK &&
                curl_share_setopt(sh, CURLSHOPT_USERDATA, c.get()) == CURLSHE_OK &&
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
                curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
      if (!ok) return nullptr;
    }
    return c;
  }

  bool pooled() const { return pooled_; }
  CURLSH* share() const { return share_.get(); }
  const RelayClientOptions& options() const { return options_; }

  // take_handle gives an idle handle, or a new one (null when none can be
  // made); give_back keeps a handle whose request ended well, for the next
  // request of any thread.
  CURL* take_handle() const {
    {
      // The lock covers only the list. Making a new handle is slower and happens after the lock is
      // released, so other threads do not wait for it.
      std::lock_guard lock(idle_mu_);
      if (!idle_.empty()) {
        CURL* e = idle_.back();
        idle_.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* e) const {
    // The options hold pointers to locals of send, so they must be cleared before another thread
    // can take the handle. The handle's own caches outlive the reset, which is why send turns off
    // TLS session reuse for unpooled requests.
    curl_easy_reset(e);
    {
      std::lock_guard lock(idle_mu_);
      if (idle_.size() < kMostIdle) {
        idle_.push_back(e);
        return;
      }
    }
    // Reached when the list is full: with 16 handles idle, a 17th is freed here, outside the lock.
    curl_easy_cleanup(e);
  }

 private:
  HttpClient(bool pooled, RelayClientOptions options) : pooled_(pooled), options_(options) {}

  // The kind of access is ignored, so a shared request also takes the mutex exclusively. That is
  // stricter than curl asks for and keeps unlock simple, since it is not told which kind was
  // taken.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient*>(user)->locks_[slot(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient*>(user)->locks_[slot(data)].unlock();
  }
  // Both callbacks map through this function, so an unlock finds the mutex its lock took. A kind
  // beyond the array falls back to slot 0 instead of indexing past the end.
  static size_t slot(curl_lock_data data) {
    auto i = static_cast<size_t>(data);
    return i < kSlots ? i : 0;
  }

  struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };
  // CURL_LOCK_DATA_LAST is the end mark of curl's enum, so each kind below it gets a mutex of its
  // own, and a connection lookup does not wait for a DNS lookup.
  static constexpr size_t kSlots = CURL_LOCK_DATA_LAST;
  // kMostIdle: at most this many idle handles are kept; more requests at
  // once than that make handles that go when they end.
  static constexpr size_t kMostIdle = 16;

  const bool pooled_;
  const RelayClientOptions options_;
  std::array<std::mutex, kSlots> locks_;
  // Declared after the locks so it is cleaned up while they still exist.
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  // Mutable, like the list below, because send sees the client as const and still has to take and
  // return handles.
  mutable std::mutex idle_mu_;  // guards idle_
  mutable std::vector<CURL*> idle_;
};

}  // namespace internal

namespace {

using internal::HttpClient;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// SlistDeleter wipes each header before freeing it: the authorization
// header holds a bearer secret.
struct SlistDeleter {
  void operator()(curl_slist* l) const {
    // curl_slist_append stores NUL-terminated copies, so strlen gives the full length of each. The
    // wipe has to come first, as the nodes may not be read after the free.
    for (curl_slist* n = l; n != nullptr; n = n->next) secure_wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(l);
  }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// call_once makes threads that arrive together wait for one initialization, because
// curl_global_init is not thread-safe in every libcurl build.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Copies the part into a std::string and frees curl's own copy at once, so callers have nothing to
// release. A part the URL does not have gives nullopt.
std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// parse_origin reads a URL with curl's own parser and gives its scheme, host
// and port; the same parser later connects, so the check cannot disagree
// with the connection.
std::optional<RelayHttpClient::Origin> parse_origin(CURLU* u, const std::string& url) {
  // The parsed URL stays in u after the return. send relies on this: it passes the same handle to
  // curl as the address of the request.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  // With this flag a URL without a port gives the default of its scheme, so https with no port and
  // https with :443 both yield "443" and compare as the same port.
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return RelayHttpClient::Origin{*scheme, *host, *port};
}

// Changes the bytes A to Z only and does not depend on the locale; all other bytes, those of UTF-8
// letters included, pass through.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kDelete:
      return "DELETE";
  }
  // Reached only by a value that none of the cases names.
  return "GET";
}

// Exchange is the per-request state the curl callbacks see.
struct Exchange {
  std::stop_token stop;
  // The most body bytes accepted. body.size() stays at or below it, since on_body tests before it
  // appends, and the unsigned subtraction there depends on that.
  size_t cap = 0;
  Bytes body;
  // too_large and stopped record why a callback ended the transfer. curl itself reports just a
  // failed transfer, so send reads these two to tell its own cut-offs from network failures.
  bool too_large = false;
  bool stopped = false;
  // Borrowed from the EasyPtr in send; on_header asks it for the status and the stated length.
  CURL* easy = nullptr;
  // repeatable: the request may go out more than once (a GET). attempts:
  // how often libcurl was about to send it.
  bool repeatable = true;
  int attempts = 0;
};

// on_prereq runs each time libcurl is about to send the request on a
// connection. When a reused connection turns out dead before any reply
// byte, libcurl sends the same request again on a fresh one by itself; the
// first may well have reached the relay and been acted on (an account
// created, a one-time registration used). Only a request that is safe to
// repeat may go twice; any other ends here as a transport failure, so that
// the caller learns that the answer is unknown and settles it itself.
int on_prereq(void* user, char*, char*, int, int) {
  auto* ex = static_cast<Exchange*>(user);
  ++ex->attempts;
  // A POST passes with attempts at 1; if curl wants to send it again, attempts is 2 and the
  // transfer is aborted. Neither flag in Exchange is set by this, so send counts it as a transport
  // failure.
  if (ex->attempts > 1 && !ex->repeatable) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// curl calls this once for each header line. The work is done at the blank line that closes a
// head, when the status and the stated length are known.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  bool end_of_head = (len == 2 && data[0] == '\r' && data[1] == '\n') || (len == 1 && data[0] == '\n');
  if (end_of_head) {
    long status = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
    // Interim replies such as 100 have a head of their own, which ends with a blank line too;
    // their lengths say nothing about the final body.
    if (status >= 200) {
      curl_off_t length = -1;
      curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      // A stated length over the cap is refused before any body byte is read.
      if (length >= 0 && static_cast<uint64_t>(length) > ex->cap) {
        ex->too_large = true;
        // A return value other than len makes curl abort the transfer.
        return 0;
      }
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Written as a subtraction so that no sum can overflow. With a cap of 10 and 8 bytes held, 2
  // more fit exactly and 3 are refused. Nothing of the refused piece is kept.
  if (len > ex->cap - ex->body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->body.insert(ex->body.end(), data, data + len);
  return len;
}

// curl calls this regularly during a transfer, also while no data moves, so a stop request can end
// a request that is waiting on a silent relay. A nonzero return aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->stop.stop_requested()) {
    ex->stopped = true;
    return 1;
  }
  return 0;
}

// Authorization builds "<scheme> <64 hex digits>" and wipes it when done.
class Authorization {
 public:
  // The full size is reserved before any digit is written, for "Bearer" 6 + 1 + 64 = 71 bytes. If
  // the string had to grow later, the buffer it left behind would be freed with key digits still
  // in it.
  Authorization(std::string_view scheme, KeyRef key) {
    text_.reserve(scheme.size() + 1 + 64);
    text_.append(scheme);
    text_.push_back(' ');
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint8_t b : key) {
      // The high half of the byte comes first: 0x3a is written as "3a".
      text_.push_back(kHex[b >> 4]);
      text_.push_back(kHex[b & 15]);
    }
  }
  ~Authorization() { secure_wipe(text_.data(), text_.size()); }
  // A copy would be a second buffer with the secret in it, so copying is off.
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;
  // The view points into text_ and is valid only while this object lives. Callers therefore keep
  // the object in a local until the request has returned.
  std::string_view view() const { return text_; }

 private:
  std::string text_;
};

template <typename T>
RelayResult<T> record_reply(RelayResult<Bytes> reply) {
  if (!reply) return Err(std::move(reply).error());
  return decode_record_reply<T>(*reply);
}

// Expects the reply form that check_empty_versioned_reply accepts, while empty_body_reply below
// applies a different check. Which one fits is fixed by the endpoint, so an operation must not
// swap them. Both pass a failed request on unchanged.
RelayResult<void> empty_versioned_reply(RelayResult<Bytes> reply) {
  if (!reply) return Err(std::move(reply).error());
  return check_empty_versioned_reply(*reply);
}

RelayResult<void> empty_body_reply(RelayResult<Bytes> reply) {
  if (!reply) return Err(std::move(reply).error());
  return check_empty_body_reply(*reply);
}

// The kind is tested first, so a code is compared only for failures that carry a refusal.
bool is_refusal(const RelayFailure& f, RelayErrorCode code) {
  return f.kind == RelayFailureKind::kRefused && f.code == code;
}

}  // namespace

// ---- construction ----------------------------------------------------------

std::optional<std::string> apply_base_url_rule(std::string_view url) {
  // Trailing slashes are removed because send joins the base and the path directly, and the path
  // literals begin with a slash of their own.
  std::string_view s = trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // The match is case-sensitive, so an upper-case scheme is refused. A scheme with nothing behind
  // it has already lost its slashes to the loop above and is left as "https:", which matches
  // neither prefix.
  bool https = s.starts_with("https://") && s.size() > 8;
  bool http = s.starts_with("http://") && s.size() > 7;
  if (!https && !http) return std::nullopt;
  return std::string(s);
}

// Judges the text of the host only and resolves no names. The IPv6 form has brackets because
// curl's URL parser gives such hosts with them.
bool is_loopback_host(std::string_view host) {
  std::string h = ascii_lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  return false;
}

RelayResult<std::shared_ptr<RelayHttpClient>> RelayHttpClient::create(std::string_view url,
                                                                      RelayClientOptions options) {
  auto base = apply_base_url_rule(url);
  if (!base) return Err(RelayFailure::invalid_url());
  // Must come before the first handle is made below. It stands after the text rule, so a URL
  // refused there does not start libcurl.
  global_init_once();
  UrlPtr u(curl_url());
  if (!u) return Err(RelayFailure::transport());
  auto origin = parse_origin(u.get(), *base);
  if (!origin) return Err(RelayFailure::invalid_url());
  std::string scheme = ascii_lower(origin->scheme);
  // The text rule already fixed the scheme's spelling; plain http is for
  // loopback relays only, so nothing leaves the machine unencrypted.
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(origin->host))) {
    return Err(RelayFailure::invalid_url());
  }
  auto client = std::shared_ptr<RelayHttpClient>(
      new RelayHttpClient(std::move(*base), std::move(*origin), options));
  // Both clients must exist before the object is handed out. Later code uses pooled() and
  // unpooled() without a null test, and reset_http_clients keeps this true by swapping in only
  // clients that were made.
  client->pooled_ = HttpClient::make(true, options);
  if (!client->pooled_) return Err(RelayFailure::transport());
  client->unpooled_ = HttpClient::make(false, options);
  if (!client->unpooled_) return Err(RelayFailure::transport());
  return client;
}

RelayHttpClient::RelayHttpClient(std::string base_url, Origin origin, RelayClientOptions options)
    : base_url_(std::move(base_url)), origin_(std::move(origin)), options_(options) {}

RelayHttpClient::~RelayHttpClient() = default;

// Replaces the two clients one after the other, each under its own lock. If a new one cannot be
// made, the old one stays in use. Requests already running keep the client they started with.
void RelayHttpClient::reset_http_clients() {
  // The new client is built before the lock is taken, so requests are held up only for the swap of
  // two pointers.
  if (auto fresh = HttpClient::make(true, options_)) {
    std::unique_lock lock(pooled_mu_);
    pooled_.swap(fresh);
  }  // the old client (now in `fresh`) is released outside the lock
  if (auto fresh = HttpClient::make(false, options_)) {
    std::unique_lock lock(unpooled_mu_);
    unpooled_.swap(fresh);
  }
}

// Relaxed order is enough: the count stands alone, and no other data is published through it.
uint64_t RelayHttpClient::transport_failure_count() const {
  return transport_failures_.load(std::memory_order_relaxed);
}

// Copies the pointer under the lock and releases the lock on return. The copy is what keeps the
// client alive for the caller, so it has to be held until the request is done.
std::shared_ptr<HttpClient> RelayHttpClient::pooled() const {
  std::shared_lock lock(pooled_mu_);
  return pooled_;
}

std::shared_ptr<HttpClient> RelayHttpClient::unpooled() const {
  std::shared_lock lock(unpooled_mu_);
  return unpooled_;
}

// ---- the exchange ----------------------------------------------------------

RelayResult<RelayHttpClient::Reply> RelayHttpClient::send(
    std::stop_token stop, const HttpClient& client, HttpMethod method, std::string_view path,
    std::optional<ByteView> body, std::optional<std::string_view> authorization, size_t cap,
    std::string_view cap_text) {
  // A request abandoned before it starts sends nothing and is not a relay
  // transport failure.
  if (stop.stop_requested()) return Err(RelayFailure::transport());
  // Each failure made through this lambda raises the count. A stop and a reply over the cap are
  // returned without it, since they say nothing about whether the relay can be reached.
  auto fail = [this] {
    transport_failures_.fetch_add(1, std::memory_order_relaxed);
    return RelayFailure::transport();
  };

  std::string full = base_url_ + std::string(path);
  UrlPtr url(curl_url());
  // The handle goes back to the client only when the request ends well; it
  // is reset (and so names none of the locals below) before they go.
  EasyPtr easy(client.take_handle());
  if (!url || !easy) return Err(fail());
  // For a base without a port, a path that began with ":8443" would parse as port 8443 instead of
  // the default, and the comparison below would end the request before anything is sent.
  auto origin = parse_origin(url.get(), full);
  // The path may not move the request to another scheme, host or port.
  if (!origin || *origin != origin_) return Err(fail());

  Exchange ex;
  ex.stop = stop;
  ex.cap = cap;
  ex.easy = easy.get();
  // Only a GET may be sent twice. PUT and DELETE count as not repeatable here, even though HTTP
  // calls them idempotent.
  ex.repeatable = method == HttpMethod::kGet;

  curl_slist* raw = nullptr;
  // curl_slist_append returns null on failure and leaves the list as it was. raw then keeps its
  // old value, so the entries added so far are still owned and get freed.
  auto add = [&raw](const std::string& h) {
    curl_slist* next = curl_slist_append(raw, h.c_str());
    if (next != nullptr) raw = next;
    return next != nullptr;
  };
  SlistPtr headers;
  // A name with no value tells curl to leave that header out. Otherwise curl may add "Expect:
  // 100-continue" to larger bodies and wait for an interim reply before sending them.
  bool headers_ok = add("Expect:");
  if (body) {
    // Without this header curl would label the body as a form, its default for a POST.
    headers_ok = headers_ok && add("content-type: application/octet-stream");
  } else if (method == HttpMethod::kPost || method == HttpMethod::kPut) {
    headers_ok = headers_ok && add("Content-Type:");  // no body, so no content type
  }
  if (authorization) {
    std::string h = "authorization: " + std::string(*authorization);
    headers_ok = headers_ok && add(h);
    // The list has its own copy by now, which SlistDeleter wipes later. h is wiped here whether or
    // not the append went through.
    secure_wipe(h.data(), h.size());
  }
  // raw is handed over after the last append because the head of the list changes from null with
  // the first one. From here on each return frees the list.
  headers.reset(raw);
  if (!headers_ok) return Err(fail());

  static const char kEmpty[] = "";
  CURL* e = easy.get();
  bool ok = true;
  // Keeps the first failure and lets the remaining calls run, so a single test after the last
  // option decides. A request must not start with an option missing, since the cap, the stop and
  // the repeat rule are all options.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_CURLU, url.get()));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(e, CURLOPT_PROXY, kEmpty));
  set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(client.options().connect_timeout.count())));
  set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                       static_cast<long>(client.options().total_timeout.count())));
  // A pooled request uses the client's shared connections, DNS results and TLS sessions. An
  // unpooled one must open a new connection and close it afterwards, so both options are needed:
  // one for the start and one for the end.
  if (client.pooled()) {
    set(curl_easy_setopt(e, CURLOPT_SHARE, client.share()));
  } else {
    set(curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L));
    set(curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L));
    // A reused handle keeps the TLS sessions of its earlier requests; one
    // resumed would tie this request to them, which its own connection is
    // there to prevent.
    set(curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  }
  // A DELETE without a body is set up like a GET, and only its method word is replaced further
  // down.
  if (method == HttpMethod::kGet || (method == HttpMethod::kDelete && !body)) {
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  } else {
    // POST and PUT always carry a (possibly empty) body; DELETE only when given.
    const void* data = body ? static_cast<const void*>(body->data()) : kEmpty;
    // An empty view may have a null pointer, and with null post fields curl would ask a read
    // callback for the body. curl does not copy the data, so the caller's buffer has to last until
    // the transfer ends.
    if (data == nullptr) data = kEmpty;
    set(curl_easy_setopt(e, CURLOPT_POST, 1L));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body ? body->size() : 0)));
    set(curl_easy_setopt(e, CURLOPT_POSTFIELDS, data));
  }
  // PUT and DELETE borrow the transfer set up above, and this changes just the word sent in the
  // request line. GET and POST already have the right one.
  if (method != HttpMethod::kGet && method != HttpMethod::kPost) {
    set(curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_name(method)));
  }
  set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex));
  set(curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress));
  set(curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex));
  set(curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_prereq));
  set(curl_easy_setopt(e, CURLOPT_PREREQDATA, &ex));
  if (!ok) return Err(fail());

  // Nothing this thread holds for its reads stays held while it waits on
  // the relay.
  wait_hooks::before_network_wait();
  CURLcode rc = curl_easy_perform(e);
  // The flags are read before rc, because a transfer cut off by a callback also gives an error
  // code. Tested the other way round, an oversized reply or a stop would be counted as a transport
  // failure.
  if (ex.too_large) return Err(RelayFailure::too_large(cap_text));
  if (ex.stopped) return Err(RelayFailure::transport());
  if (rc != CURLE_OK) return Err(fail());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Whatever the HTTP status, 404 or 500 included, the transfer itself ended well, so the handle
  // is kept. The status is read beforehand, since the reset would clear it.
  client.give_back(easy.release());
  return Reply{status, std::move(ex.body)};
}

RelayResult<Bytes> RelayHttpClient::execute_relay_request(
    std::stop_token stop, const HttpClient& client, HttpMethod method, std::string_view path,
    std::optional<ByteView> body, std::optional<std::string_view> authorization, size_t cap) {
  // Returns at once when send failed, so the lines below deal only with complete replies. The body
  // may still be an error body.
  Reply reply = ORV_TRY(send(std::move(stop), client, method, path, body, authorization, cap,
                             kReplySizeText));
  if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
  // Any status outside 200 to 299 is first searched for a refusal code, so a refusal with a
  // readable code is reported by that code and its status is dropped.
  if (auto code = parse_refusal(reply.body)) return Err(RelayFailure::refused(*code));
  // The range test stops the cast from wrapping: 65940 would turn into 404, which get_relay_info
  // takes for an absent endpoint. Values out of range become 0.
  auto status = static_cast<uint16_t>(reply.status < 0 || reply.status > 65535 ? 0 : reply.status);
  return Err(RelayFailure::unexpected_status(status));
}

RelayResult<Bytes> RelayHttpClient::relay_request(std::stop_token stop, HttpMethod method,
                                                  std::string_view path,
                                                  std::optional<ByteView> body,
                                                  SessionRef session, size_t cap) {
  // Held in a local for the whole request: reset_http_clients may drop the object's own reference
  // meanwhile, and the client must not go away under a running transfer.
  auto client = pooled();
  // With no session the request carries no authorization header but still goes over the pooled
  // connections.
  if (!session) return execute_relay_request(stop, *client, method, path, body, std::nullopt, cap);
  Authorization auth("Bearer", *session);
  return execute_relay_request(stop, *client, method, path, body, auth.view(), cap);
}

RelayResult<Bytes> RelayHttpClient::relay_request_with_scheme(std::stop_token stop,
                                                              HttpMethod method,
                                                              std::string_view path,
                                                              std::optional<ByteView> body,
                                                              std::string_view scheme, KeyRef key,
                                                              size_t cap) {
  // The credential is a key given by the caller and not a session, and the request uses the
  // unpooled client. It thus shares no connection with requests that carry a session. auth must
  // outlive the call, which holds only a view of it.
  Authorization auth(scheme, key);
  auto client = unpooled();
  return execute_relay_request(stop, *client, method, path, body, auth.view(), cap);
}

RelayResult<void> RelayHttpClient::relay_request_empty_body_reply(std::stop_token stop,
                                                            HttpMethod method,
                                                            std::string_view path,
                                                            std::optional<ByteView> body,
                                                            SessionRef session) {
  return empty_body_reply(relay_request(stop, method, path, body, session));
}

RelayResult<void> RelayHttpClient::relay_request_empty_versioned_reply(std::stop_token stop,
                                                                   HttpMethod method,
                                                                   std::string_view path,
                                                                   std::optional<ByteView> body,
                                                                   SessionRef session) {
  return empty_versioned_reply(relay_request(stop, method, path, body, session));
}

// Sends neither a session nor a key, and uses a connection of its own. Compare relay_request
// without a session, which also sends no credential but may reuse a connection that carried one.
RelayResult<Bytes> RelayHttpClient::unpooled_request(std::stop_token stop, HttpMethod method,
                                                     std::string_view path,
                                                     std::optional<ByteView> body, size_t cap) {
  auto client = unpooled();
  return execute_relay_request(stop, *client, method, path, body, std::nullopt, cap);
}

// ---- operations ------------------------------------------------------------

namespace {
constexpr HttpMethod kGet = HttpMethod::kGet;
constexpr HttpMethod kPost = HttpMethod::kPost;
constexpr HttpMethod kPut = HttpMethod::kPut;
constexpr HttpMethod kDelete = HttpMethod::kDelete;
// On a POST or PUT this still sends a body of length zero, without a content type.
constexpr std::nullopt_t kNoBody = std::nullopt;
constexpr std::nullopt_t kNoSession = std::nullopt;
}  // namespace

// Asks for the v2 record first and falls back to v1 only when the relay says that v2 is absent.
// Once a v2 reply has arrived, a record that fails to decode or verify is an error and does not
// lead to v1.
RelayResult<RelayInfo> RelayHttpClient::get_relay_info(std::stop_token stop) {
  auto v2 = relay_request(stop, kGet, "/v2/info", kNoBody, kNoSession);
  if (v2) {
    auto rec = decode_relay_info_v2(*v2);
    if (!rec) return Err(RelayFailure::from_record(rec.error()));
    // The key passed in is the one inside the record, so no key known from before takes part in
    // this step.
    auto info = verify_relay_info_v2(*rec, rec->body.relay_key);
    if (!info) return Err(RelayFailure::from_record(info.error()));
    return std::move(info).value();
  }
  const RelayFailure& f = v2.error();
  // Absence has two forms: a refusal body with the not-found code, or a plain 404 without a
  // readable refusal.
  bool absent = is_refusal(f, RelayErrorCode::kNotFound) ||
                (f.kind == RelayFailureKind::kUnexpectedStatus && f.status == 404);
  // Other failures, such as a timeout or a 500, end here. Otherwise a v2 relay in brief trouble
  // would be read through its older record.
  if (!absent) return Err(f);
  Bytes v1 = ORV_TRY(relay_request(stop, kGet, "/v1/info", kNoBody, kNoSession));
  auto rec = decode_relay_info_v1(v1);
  if (!rec) return Err(RelayFailure::from_record(rec.error()));
  auto info = verify_relay_info_v1(*rec, rec->body.relay_key);
  if (!info) return Err(RelayFailure::from_record(info.error()));
  return std::move(info).value();
}

RelayResult<void> RelayHttpClient::post_account(std::stop_token stop,
                                                const SignedRegistration& registration) {
  // The encoded bytes live in this local because the request takes only a view of them. The other
  // operations with an encoded body do the same, and the local must not go away before the call
  // returns.
  Bytes body = records::encode_versioned(registration);
  return relay_request_empty_versioned_reply(stop, kPost, "/v1/accounts", body, kNoSession);
}

RelayResult<AuthChallengeReply> RelayHttpClient::post_auth_challenge(
    std::stop_token stop, const AuthChallengeRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<AuthChallengeReply>(
      relay_request(stop, kPost, "/v1/auth/challenge", body, kNoSession));
}

RelayResult<RelaySession> RelayHttpClient::post_auth_verify(std::stop_token stop,
                                                            const SignedAuthChallenge& answer) {
  Bytes body = answer.to_versioned();
  return record_reply<RelaySession>(relay_request(stop, kPost, "/v1/auth/verify", body, kNoSession));
}

// Sent as a DELETE, so on_prereq does not let it go out twice. After a transport failure the
// caller cannot tell whether the relay acted on it.
RelayResult<void> RelayHttpClient::delete_session(std::stop_token stop, SessionRef session) {
  return relay_request_empty_body_reply(stop, kDelete, "/v1/session", kNoBody, session);
}

RelayResult<void> RelayHttpClient::put_key_packages(std::stop_token stop, SessionRef session,
                                                    const KeyUpload& upload) {
  Bytes body = upload.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPut, "/v1/keys", body, session);
}

RelayResult<std::vector<ClaimedDevice>> RelayHttpClient::claim_key_packages(
    std::stop_token stop, SessionRef session, const Key32& identity) {
  Bytes body = KeyClaimRequest{identity}.to_versioned();
  auto reply = ORV_TRY(
      record_reply<ClaimedDevices>(relay_request(stop, kPost, "/v1/keys/claim", body, session)));
  // The explicit move is needed because a member of a local is not moved by itself on return;
  // without it the whole list would be copied.
  return std::move(reply.devices);
}

RelayResult<KeyCounts> RelayHttpClient::get_key_package_count(std::stop_token stop,
                                                              SessionRef session) {
  return record_reply<KeyCounts>(relay_request(stop, kGet, "/v1/keys/count", kNoBody, session));
}

RelayResult<void> RelayHttpClient::put_device_list(std::stop_token stop, SessionRef session,
                                                   const SignedDeviceList& list) {
  Bytes body = list.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPut, "/v1/devices/list", body, session);
}

// Needs no session. A success with an empty optional means that the reply held no list, which
// callers must keep apart from a failed request.
RelayResult<std::optional<SignedDeviceList>> RelayHttpClient::get_device_list(
    std::stop_token stop, const Key32& identity) {
  auto reply = ORV_TRY(record_reply<DeviceListReply>(
      relay_request(stop, kGet, paths::device_list(identity), kNoBody, kNoSession)));
  return std::move(reply.list);
}

RelayResult<uint64_t> RelayHttpClient::put_account_state(std::stop_token stop, SessionRef session,
                                                         const AccountStateBlob& blob) {
  Bytes body = blob.to_versioned();
  auto reply = ORV_TRY(record_reply<AccountStateRevision>(
      relay_request(stop, kPut, "/v1/account-state", body, session)));
  // Hands back the revision from the relay's reply, not a number worked out here.
  return reply.revision;
}

RelayResult<std::optional<AccountStateBlob>> RelayHttpClient::get_account_state(
    std::stop_token stop, SessionRef session) {
  auto reply = ORV_TRY(record_reply<AccountStateReply>(
      relay_request(stop, kGet, "/v1/account-state", kNoBody, session)));
  // As with the device list, an empty optional is a successful answer without a state.
  return std::move(reply.state);
}

RelayResult<RegisterStartReply> RelayHttpClient::post_password_register_start(
    std::stop_token stop, SessionRef session, const PasswordStartRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<RegisterStartReply>(
      relay_request(stop, kPost, "/v1/password/register/start", body, session));
}

// No session is passed: the signed record in the body is all that the request carries.
RelayResult<void> RelayHttpClient::post_account_create(std::stop_token stop,
                                                       const SignedAccountCreation& creation) {
  Bytes body = creation.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPost, "/v1/accounts/create", body, kNoSession);
}

RelayResult<LoginStartReply> RelayHttpClient::post_password_login_start(
    std::stop_token stop, const PasswordStartRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<LoginStartReply>(
      relay_request(stop, kPost, "/v1/password/login/start", body, kNoSession));
}

RelayResult<LoginFinishReply> RelayHttpClient::post_password_login_finish(
    std::stop_token stop, const LoginFinishRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<LoginFinishReply>(
      relay_request(stop, kPost, "/v1/password/login/finish", body, kNoSession));
}

RelayResult<ResetStartReply> RelayHttpClient::post_password_reset_start(
    std::stop_token stop, const PasswordStartRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<ResetStartReply>(
      relay_request(stop, kPost, "/v1/password/reset/start", body, kNoSession));
}

RelayResult<void> RelayHttpClient::post_password_reset_finish(std::stop_token stop,
                                                              const ResetFinishRequest& request) {
  Bytes body = request.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPost, "/v1/password/reset/finish", body,
                                         kNoSession);
}

RelayResult<void> RelayHttpClient::put_password(std::stop_token stop, SessionRef session,
                                                const PasswordChangeRequest& request) {
  Bytes body = request.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPut, "/v1/password", body, session);
}

RelayResult<void> RelayHttpClient::put_username(std::stop_token stop, SessionRef session,
                                                const SignedProfileCard& card) {
  Bytes body = card.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPut, "/v1/username", body, session);
}

RelayResult<void> RelayHttpClient::put_profile(std::stop_token stop, SessionRef session,
                                               const SignedProfileCard& card) {
  Bytes body = card.to_versioned();
  return relay_request_empty_versioned_reply(stop, kPut, "/v1/profile", body, session);
}

RelayResult<std::optional<PublicUser>> RelayHttpClient::get_user_by_username(
    std::stop_token stop, std::string_view username) {
  // The name is parsed before it becomes part of a path, and the path is built from the parsed
  // form. A name that does not parse gives the same failure as a relay refusal, but nothing is
  // sent.
  auto name = Username::parse(username);
  if (!name) return Err(RelayFailure::refused(RelayErrorCode::kInvalidRequest));
  auto reply = relay_request(stop, kGet, paths::user_by_username(name->str()), kNoBody, kNoSession);
  if (!reply) {
    // Not found is an answer here, so it becomes a success with an empty optional. A 404 without a
    // readable refusal code does not match and stays an error.
    if (is_refusal(reply.error(), RelayErrorCode::kNotFound)) return std::optional<PublicUser>();
    return Err(std::move(reply).error());
  }
  PublicUser user = ORV_TRY(decode_record_reply<PublicUser>(*reply));
  return std::optional<PublicUser>(std::move(user));
}

RelayResult<MeReply> RelayHttpClient::get_me(std::stop_token stop, SessionRef session) {
  return record_reply<MeReply>(relay_request(stop, kGet, "/v1/me", kNoBody, session));
}

RelayResult<void> RelayHttpClient::put_mailbox_tokens(std::stop_token stop, SessionRef session,
                                                      const MailboxTokens& tokens) {
  Bytes body = tokens.to_versioned();
  return relay_request_empty_body_reply(stop, kPut, "/v1/mailbox/tokens", body, session);
}

// Authorized by the recipient's mailbox token under the scheme "Delivery", on an unpooled
// connection. No session goes along, unlike post_mailbox_request, which sends its envelope under
// the sender's session.
RelayResult<void> RelayHttpClient::post_mailbox_delivery(std::stop_token stop,
                                                         const Key32& recipient,
                                                         KeyRef mailbox_token, ByteView envelope) {
  return empty_body_reply(relay_request_with_scheme(stop, kPost, paths::mailbox_delivery(recipient),
                                               envelope, "Delivery", mailbox_token));
}

RelayResult<void> RelayHttpClient::post_mailbox_request(std::stop_token stop, SessionRef session,
                                                        const Key32& recipient,
                                                        ByteView envelope) {
  return relay_request_empty_body_reply(stop, kPost, paths::mailbox_request(recipient), envelope,
                                  session);
}

RelayResult<MailboxPageRead> RelayHttpClient::get_mailbox(std::stop_token stop, SessionRef session,
                                                          uint64_t after) {
  // The reply goes to read_mailbox_page as raw bytes instead of through record_reply, because that
  // reader gives a result type of its own.
  auto reply = ORV_TRY(relay_request(stop, kGet, paths::mailbox_page(after), kNoBody, session));
  return read_mailbox_page(reply);
}

RelayResult<void> RelayHttpClient::post_mailbox_ack(std::stop_token stop, SessionRef session,
                                                    std::span<const uint64_t> sequences) {
  // Copies the sequence numbers into the record. An empty span is not treated specially: it gives
  // a record with an empty list, which is sent like any other.
  Bytes body = MailboxAck{{sequences.begin(), sequences.end()}}.to_versioned();
  return relay_request_empty_body_reply(stop, kPost, "/v1/mailbox/ack", body, session);
}

// The link id and the side are carried in the path alone, and the request has neither session nor
// key. The message goes out as given, without being wrapped in a record.
RelayResult<void> RelayHttpClient::put_link_message(std::stop_token stop, const Id16& link,
                                                    bool side, ByteView message) {
  return empty_body_reply(unpooled_request(stop, kPut, paths::link_side(link, side), message));
}

RelayResult<std::vector<LinkMessage>> RelayHttpClient::get_link_messages(std::stop_token stop,
                                                                         const Id16& link,
                                                                         bool side,
                                                                         uint64_t after) {
  auto page = ORV_TRY(
      record_reply<LinkPage>(unpooled_request(stop, kGet, paths::link_page(link, side, after), kNoBody)));
  return std::move(page.messages);
}

RelayResult<Id16> RelayHttpClient::post_group(std::stop_token stop, SessionRef session,
                                              const GroupTokens& tokens) {
  Bytes body = tokens.to_versioned();
  auto reply =
      ORV_TRY(record_reply<GroupIdReply>(relay_request(stop, kPost, "/v1/groups", body, session)));
  return reply.group_id;
}

// Uses the word "Bearer" like a session does, but the secret is the group's post key and the
// connection is unpooled. The message is sent as given; post_group_commit encodes its record
// first.
RelayResult<GroupPostReceipt> RelayHttpClient::post_group_message(std::stop_token stop,
                                                                  const Id16& group,
                                                                  KeyRef post_key,
                                                                  ByteView message) {
  return record_reply<GroupPostReceipt>(relay_request_with_scheme(
      stop, kPost, paths::group_messages(group), message, "Bearer", post_key));
}

RelayResult<GroupPostReceipt> RelayHttpClient::post_group_commit(std::stop_token stop,
                                                                 const Id16& group,
                                                                 KeyRef post_key,
                                                                 const GroupCommit& commit) {
  Bytes body = commit.to_versioned();
  return record_reply<GroupPostReceipt>(relay_request_with_scheme(
      stop, kPost, paths::group_commit(group), body, "Bearer", post_key));
}

// Takes the read key where the two posting methods take the post key. Both are of type KeyRef, so
// the compiler does not notice if a caller mixes them up.
RelayResult<std::vector<GroupStreamItem>> RelayHttpClient::get_group_messages(
    std::stop_token stop, const Id16& group, KeyRef read_key, uint64_t after) {
  auto page = ORV_TRY(record_reply<GroupStreamPage>(relay_request_with_scheme(
      stop, kGet, paths::group_page(group, after), kNoBody, "Bearer", read_key)));
  return std::move(page.items);
}

RelayResult<BlobCreated> RelayHttpClient::post_blob(std::stop_token stop, SessionRef session,
                                                    const BlobCreate& create) {
  Bytes body = create.to_versioned();
  return record_reply<BlobCreated>(relay_request(stop, kPost, "/v1/blobs", body, session));
}

// The body is the bare chunk. Its place in the blob is told only by the index in the path, so a
// wrong index cannot be seen from the body.
RelayResult<void> RelayHttpClient::put_blob_chunk(std::stop_token stop, SessionRef session,
                                                  const Id16& blob, uint64_t index,
                                                  ByteView chunk) {
  return relay_request_empty_body_reply(stop, kPut, paths::blob_chunk(blob, index), chunk, session);
}

RelayResult<void> RelayHttpClient::post_blob_finish(std::stop_token stop, SessionRef session,
                                                    const Id16& blob) {
  return relay_request_empty_body_reply(stop, kPost, paths::blob_finish(blob), kNoBody, session);
}

RelayResult<void> RelayHttpClient::delete_blob(std::stop_token stop, SessionRef session,
                                               const Id16& blob) {
  return relay_request_empty_body_reply(stop, kDelete, paths::blob(blob), kNoBody, session);
}

RelayResult<Bytes> RelayHttpClient::get_blob_chunk(std::stop_token stop, const Id16& blob,
                                                   KeyRef blob_key, uint64_t index) {
  // A sealed chunk is never longer than kMaxBlobChunkBytes: a longer reply
  // is refused unread, so one chunk in flight bounds a download's memory.
  return relay_request_with_scheme(stop, kGet, paths::blob_chunk(blob, index), kNoBody, "Blob",
                                   blob_key, kMaxBlobChunkBytes);
}

// Does the same DELETE on the same path as delete_blob, but proves itself with the blob key and
// goes over an unpooled connection, so no session is needed.
RelayResult<void> RelayHttpClient::delete_blob_by_key(std::stop_token stop, const Id16& blob,
                                                      KeyRef blob_key) {
  return empty_body_reply(
      relay_request_with_scheme(stop, kDelete, paths::blob(blob), kNoBody, "Blob", blob_key));
}

RelayResult<SignedRoomToken> RelayHttpClient::post_room_token(std::stop_token stop,
                                                              SessionRef session,
                                                              const RoomTokenRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<SignedRoomToken>(relay_request(stop, kPost, "/v1/rooms/token", body, session));
}

RelayResult<std::vector<GifResult>> RelayHttpClient::get_gif_search(std::stop_token stop,
                                                                    SessionRef session,
                                                                    std::string_view query,
                                                                    uint32_t limit) {
  Bytes reply = ORV_TRY(relay_request(stop, kGet, paths::gif_search(query, limit), kNoBody, session));
  // This reply is JSON and has its own reader, which gives nullopt for any departure from its
  // form. That becomes a malformed-record failure, while an empty result list is a success.
  auto results = decode_gif_results(reply);
  if (!results) return Err(RelayFailure::from_record(records::RecordError::malformed()));
  return std::move(*results);
}

RelayResult<Bytes> RelayHttpClient::get_gif_media(std::stop_token stop, std::string_view id) {
  // Checked before the id enters the path: only 0-9 and a-f pass, so an id such as "../x" cannot
  // lead to another path. A refused id causes no network traffic.
  if (!check_gif_media_id(id)) return Err(RelayFailure::refused(RelayErrorCode::kInvalidRequest));
  return unpooled_request(stop, kGet, paths::gif_media(id), kNoBody, kMaxGifMediaBytes);
}

RelayResult<std::optional<SignedProfileCard>> RelayHttpClient::get_user_by_key(
    std::stop_token stop, const Key32& identity) {
  // Unpooled and without a session, unlike the lookup by username, which goes over the pooled
  // client. The two treat a not-found refusal alike.
  auto reply = unpooled_request(stop, kGet, paths::user_by_key(identity), kNoBody);
  if (!reply) {
    if (is_refusal(reply.error(), RelayErrorCode::kNotFound)) {
      return std::optional<SignedProfileCard>();
    }
    return Err(std::move(reply).error());
  }
  SignedProfileCard card = ORV_TRY(decode_record_reply<SignedProfileCard>(*reply));
  return std::optional<SignedProfileCard>(std::move(card));
}

RelayResult<void> RelayHttpClient::put_avatar(std::stop_token stop, SessionRef session,
                                              ByteView image) {
  return relay_request_empty_body_reply(stop, kPut, "/v1/avatar", image, session);
}

RelayResult<std::optional<Bytes>> RelayHttpClient::get_avatar_by_key(std::stop_token stop,
                                                                     const Key32& identity) {
  // Calls send directly, because execute_relay_request would name the general reply limit in a
  // too-large failure and not the avatar's. The status handling is therefore repeated below and
  // has to be kept in step with that method.
  auto client = unpooled();
  Reply reply = ORV_TRY(send(stop, *client, kGet, paths::avatar_by_key(identity), kNoBody,
                             std::nullopt, kMaxAvatarBytes, kAvatarSizeText));
  // A success with no bytes gives an optional that holds an empty image, which differs from the
  // empty optional for a key without an avatar.
  if (reply.status >= 200 && reply.status <= 299) return std::optional<Bytes>(std::move(reply.body));
  if (auto code = parse_refusal(reply.body)) {
    // Only the refusal code counts as "no avatar"; a bare 404 falls through to the unexpected
    // status below.
    if (*code == RelayErrorCode::kNotFound) return std::optional<Bytes>();
    return Err(RelayFailure::refused(*code));
  }
  auto status = static_cast<uint16_t>(reply.status < 0 || reply.status > 65535 ? 0 : reply.status);
  return Err(RelayFailure::unexpected_status(status));
}

RelayResult<AdminStats> RelayHttpClient::get_admin_stats(std::stop_token stop,
                                                         SessionRef session) {
  return record_reply<AdminStats>(relay_request(stop, kGet, "/v1/admin/stats", kNoBody, session));
}

RelayResult<void> RelayHttpClient::post_admin_suspend(std::stop_token stop, SessionRef session,
                                                      const SuspendRequest& request) {
  Bytes body = request.to_versioned();
  return relay_request_empty_body_reply(stop, kPost, "/v1/admin/suspend", body, session);
}

RelayResult<std::vector<SuspendedAccount>> RelayHttpClient::get_admin_suspended(
    std::stop_token stop, SessionRef session) {
  auto page = ORV_TRY(record_reply<SuspendedPage>(
      relay_request(stop, kGet, "/v1/admin/suspended", kNoBody, session)));
  // Only the accounts of the page are handed on; a caller sees nothing else that the reply may
  // hold.
  return std::move(page.accounts);
}

// Gives back the announcement decoded from the relay's reply and not the request that was sent, so
// the caller sees the relay's own version.
RelayResult<Announcement> RelayHttpClient::put_announcement(std::stop_token stop,
                                                            SessionRef session,
                                                            const AnnouncementRequest& request) {
  Bytes body = request.to_versioned();
  return record_reply<Announcement>(
      relay_request(stop, kPut, "/v1/admin/announcement", body, session));
}

RelayResult<void> RelayHttpClient::delete_announcement(std::stop_token stop, SessionRef session) {
  return relay_request_empty_body_reply(stop, kDelete, "/v1/admin/announcement", kNoBody, session);
}

}  // namespace orv::relay
