/*
 * Runs a relay inside the test process: an HTTP server on the loopback address whose catch-all
 * handlers pass requests to Impl::serve. There a request is matched, logged and counted, then
 * meets any fault set for its route, and otherwise goes to handle() with the relay's state. Worker
 * threads run serve while the test calls the TestRelay methods, so faults, log, stop and hold
 * signals, and state each have their own mutex. start opens the state, binds, and only then runs
 * the accept loop. stop wakes waiting requests before it joins the threads, and removes a
 * temporary folder last.
 */
#include "test-relay/test_relay.h"

#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/relay/limits.h"
#include "core/relay/records_error.h"
#include "test-relay/internal/handlers.h"
#include "test-relay/internal/state.h"

namespace orv::test_relay {
namespace {

// The log keeps the latest 256 requests; older ones fall off the front.
constexpr size_t kRecordedRequestLimit = 256;
// An oversize reply is sent from one buffer of this size over and over, so its full length is not
// held in memory.
constexpr size_t kOversizePiece = 64 * 1024;

// CountingTaskQueue is the server's worker pool; the server hands it one job
// per accepted connection, which is how connections are counted.
class CountingTaskQueue final : public httplib::TaskQueue {
 public:
  // The counter is only referenced, so its owner, the Impl, must outlive the queue.
  CountingTaskQueue(size_t threads, std::atomic<uint64_t>& accepted)
      : pool_(threads), accepted_(accepted) {}
  void enqueue(std::function<void()> fn) override {
    // Counts when a connection is queued, before a worker is free for it. Several requests over
    // one kept-alive connection add 1 in total.
    accepted_.fetch_add(1, std::memory_order_relaxed);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<uint64_t>& accepted_;
};

Bytes to_body(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Tells a missing header (nullopt) from one that is present but empty.
std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

// An unset or empty TMPDIR falls back to /tmp. Returns "" on failure, which start reports as an
// error.
std::string make_temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/orvane-test-relay-XXXXXX";
  // mkdtemp writes the final name over the X characters, so it needs a writable buffer with a
  // terminating zero.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return std::string(buf.data());
}

}  // namespace

// The handlers hold a raw pointer to this object, so it must stay at one address and outlive the
// server's threads. It lives behind a unique_ptr, and moving that does not move the object.
struct TestRelay::Impl {
  std::unique_ptr<RelayState> state;
  httplib::Server server;
  std::thread thread;
  uint16_t port = 0;
  std::string data_dir;
  // Set only when start made the folder itself; a folder named by the caller is left in place.
  bool remove_dir = false;

  std::atomic<uint64_t> accepted{0};
  // Indexed by RouteId. Requests answered by a fault are counted too.
  std::array<std::atomic<uint64_t>, kRouteCount> per_route{};
  std::atomic<uint64_t> unrouted{0};

  mutable std::mutex faults_mu;
  std::array<std::optional<FaultMode>, kRouteCount> faults;  // guarded by faults_mu

  mutable std::mutex log_mu;
  std::deque<RecordedRequest> log;  // guarded by log_mu

  std::mutex stop_mu;
  // Shared by delays, holds and wait_until_held, so a wake-up may be meant for another waiter.
  // Each wait therefore checks its own condition, and notifiers use notify_all.
  std::condition_variable stop_cv;
  // The condition that waiters test, while stopped makes a repeated stop() return early. Both are
  // set together.
  bool stopping = false;  // guarded by stop_mu
  bool stopped = false;   // guarded by stop_mu
  // Held requests per route: how many arrived at a hold, and a generation
  // that release_held moves on, which lets everyone waiting before it go.
  std::array<uint64_t, kRouteCount> held_arrived{};  // guarded by stop_mu
  std::array<uint64_t, kRouteCount> held_release{};  // guarded by stop_mu

  // Decides whether this request gets the route's fault and uses up its counts. Spared requests go
  // first and pass unharmed: with spared 1 and times 2, request one is normal, two and three are
  // faulted, and four is normal again. A times of 0 is not counted down, so that fault stays until
  // it is replaced or cleared.
  std::optional<FaultMode> take_fault(RouteId id) {
    std::lock_guard<std::mutex> lock(faults_mu);
    auto& slot = faults[static_cast<size_t>(id)];
    if (!slot) return std::nullopt;
    if (slot->spared > 0) {
      --slot->spared;
      return std::nullopt;
    }
    // Copied before the slot may be emptied. The request then works on its own copy, whatever the
    // test sets meanwhile.
    FaultMode f = *slot;
    if (slot->times == 1) {
      slot.reset();
    } else if (slot->times > 1) {
      --slot->times;
    }
    return f;
  }

  void record(const httplib::Request& req, std::optional<RouteId> route) {
    RecordedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.authorization = header(req, "authorization");
    r.content_type = header(req, "content-type");
    r.body = to_body(req.body);
    r.route = route;
    // The entry is built before the lock is taken, so copying a large body does not hold up other
    // workers.
    std::lock_guard<std::mutex> lock(log_mu);
    log.push_back(std::move(r));
    while (log.size() > kRecordedRequestLimit) log.pop_front();
  }

  // wait_or_stop waits for d, or less when the relay stops meanwhile.
  void wait_or_stop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(stop_mu);
    // The condition makes a wait that begins after stop() return at once, and keeps a wake-up
    // meant for a hold from ending the delay early.
    stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  // hold waits until the test releases the route or the relay stops.
  void hold(RouteId id) {
    const size_t i = static_cast<size_t>(id);
    std::unique_lock<std::mutex> lock(stop_mu);
    // Only a later release counts. A request that reads 0 goes once release_held makes it 1; one
    // arriving after that reads 1 and waits for the next release.
    const uint64_t generation = held_release[i];
    ++held_arrived[i];
    // Wakes wait_until_held, which sleeps on the same condition variable.
    stop_cv.notify_all();
    stop_cv.wait(lock, [&] { return stopping || held_release[i] != generation; });
  }

  void serve(const httplib::Request& req, httplib::Response& res);
};

// Runs on a worker thread for each request that reaches a handler. Faults act at three points:
// kStatus and kOversize answer without calling handle(), kDelay and kHold wait before it, and the
// others alter the reply after it.
void TestRelay::Impl::serve(const httplib::Request& req, httplib::Response& res) {
  std::optional<std::string> auth = header(req, "authorization");
  std::string scheme;
  // The scheme is the text before the first space. Without a space, find gives npos and the whole
  // value is taken.
  if (auth) scheme = auth->substr(0, auth->find(' '));
  std::optional<RouteMatch> match = match_route(req.method, req.path, scheme);
  // Logged before any fault applies, so dropped, delayed and held requests show up as well; an
  // unmatched one is logged without a route.
  record(req, match ? std::optional<RouteId>(match->id) : std::nullopt);

  if (!match) {
    unrouted.fetch_add(1, std::memory_order_relaxed);
    res.status = 404;
    Bytes body = relay::encode_refusal(RelayErrorCode::kNotFound, "no such route");
    res.set_content(reinterpret_cast<const char*>(body.data()), body.size(),
                    "application/octet-stream");
    return;
  }
  // Counted before the fault is taken, so a test can poll requests() to learn that a request which
  // is still delayed or held has arrived.
  per_route[static_cast<size_t>(match->id)].fetch_add(1, std::memory_order_relaxed);

  std::optional<FaultMode> fault = take_fault(match->id);
  using Kind = FaultMode::Kind;
  // The request is not handled, so the relay's state does not change. kHandledThenStatus below is
  // the variant that does the work first.
  if (fault && fault->kind == Kind::kStatus) {
    res.status = fault->status;
    res.set_content(reinterpret_cast<const char*>(fault->body.data()), fault->body.size(),
                    "application/octet-stream");
    return;
  }
  if (fault && fault->kind == Kind::kOversize) {
    res.status = 200;
    uint64_t size = fault->size;
    // Held by a shared_ptr because the provider runs after serve has returned.
    auto piece = std::make_shared<std::string>(kOversizePiece, '\0');
    if (fault->announce_length) {
      res.set_content_provider(
          static_cast<size_t>(size), "application/octet-stream",
          [piece](size_t offset, size_t length, httplib::DataSink& sink) {
            (void)offset;
            // The library calls again with the remaining length until all of it is sent, and the
            // minimum trims the last piece. The bytes are all zero, so the offset does not matter.
            return sink.write(piece->data(), std::min(length, piece->size()));
          });
    } else {
      // A chunked reply carries no Content-Length, so the provider keeps its own count. For a size
      // of 100000 it sends 65536 bytes, then 34464, and the third call ends the body.
      auto sent = std::make_shared<uint64_t>(0);
      res.set_chunked_content_provider(
          "application/octet-stream",
          [piece, sent, size](size_t, httplib::DataSink& sink) {
            if (*sent >= size) {
              sink.done();
              return true;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(size - *sent, piece->size()));
            *sent += n;
            return sink.write(piece->data(), n);
          });
    }
    return;
  }
  // Both waits come before handle(), so the request takes effect only afterwards. When stop() ends
  // the wait, the request is still handled, which is why the state must live until the workers are
  // done.
  if (fault && fault->kind == Kind::kDelay) wait_or_stop(fault->delay);
  if (fault && fault->kind == Kind::kHold) hold(match->id);

  Call call;
  call.route = match->id;
  call.args = std::move(match->args);
  for (const auto& [k, v] : req.params) call.params.emplace(k, v);
  call.authorization = auth;
  call.body = to_body(req.body);
  Outcome outcome = handle(*state, call);

  Reply reply;
  if (outcome) {
    reply = std::move(outcome).value();
  } else {
    const Refusal& r = outcome.error();
    // A refusal may carry its own HTTP status; 0 means that the status follows from the error
    // code.
    reply.status = r.status ? r.status : refusal_status(r.code);
    reply.body = relay::encode_refusal(r.code, r.message);
  }

  // The handler's effects stay while the client is told something else, as when a request succeeds
  // but its answer is lost.
  if (fault && fault->kind == Kind::kHandledThenStatus) {
    reply.status = fault->status;
    reply.body = fault->body;
    reply.content_type = "application/octet-stream";
  }
  // An empty body has no byte to lose and goes out unchanged. For this fault and the next,
  // Content-Length is set from the altered body, so the HTTP framing is sound and only the content
  // is wrong.
  if (fault && fault->kind == Kind::kOneByteShort && !reply.body.empty()) reply.body.pop_back();
  if (fault && fault->kind == Kind::kOneByteLong) reply.body.push_back(0x00);

  res.status = reply.status;
  if (fault && (fault->kind == Kind::kDrop || fault->kind == Kind::kFalseLength)) {
    // The head goes out with its Content-Length; the provider then sends what
    // it sends and fails, which makes the server close the connection.
    auto body = std::make_shared<Bytes>(std::move(reply.body));
    bool drop = fault->kind == Kind::kDrop;
    // A drop announces at least one byte, so that even an empty reply is left unfinished. A false
    // length announces more than is sent: with an extra of 7, a 130-byte body is announced as 137.
    size_t announced = drop ? std::max<size_t>(body->size(), 1)
                            : body->size() + static_cast<size_t>(fault->extra);
    res.set_content_provider(announced, reply.content_type,
                             [body, drop](size_t offset, size_t, httplib::DataSink& sink) {
                               // Only the false length sends the real body; a drop sends none of
                               // it. Returning false in both cases tells the library that the
                               // reply failed.
                               if (!drop && offset < body->size()) {
                                 sink.write(reinterpret_cast<const char*>(body->data()) + offset,
                                            body->size() - offset);
                               }
                               return false;
                             });
    return;
  }
  res.set_content(reinterpret_cast<const char*>(reply.body.data()), reply.body.size(),
                  reply.content_type);
}

Result<std::unique_ptr<TestRelay>, std::string> TestRelay::start(Options options) {
  // A client that hangs up while a reply is being written must not kill the
  // process that hosts the relay.
  signal(SIGPIPE, SIG_IGN);

  auto impl = std::make_unique<Impl>();
  if (options.data_dir.empty()) {
    impl->data_dir = make_temp_dir();
    if (impl->data_dir.empty()) return Err(std::string("cannot make a temporary folder"));
    impl->remove_dir = true;
  } else {
    impl->data_dir = options.data_dir;
  }
  // These settings are read here because options is moved into open_state below.
  uint16_t port = options.port;
  // A held, delayed or kept-alive connection occupies a worker, so at least four leave room for
  // others beside it.
  size_t threads = std::max<size_t>(options.worker_threads, 4);
  int keep_alive = std::max(options.keep_alive_seconds, 1);

  auto state = open_state(std::move(options), impl->data_dir);
  if (!state) {
    // Only a folder made above is removed on failure; the caller's own is not touched.
    if (impl->remove_dir) {
      std::error_code ec;
      std::filesystem::remove_all(impl->data_dir, ec);
    }
    return Err(std::move(state).error());
  }
  impl->state = std::move(state).value();

  // Stays valid after impl is moved into the TestRelay, since only the pointer to the object
  // moves.
  Impl* raw = impl.get();
  impl->server.new_task_queue = [raw, threads] {
    // The server takes ownership of the queue and deletes it.
    return new CountingTaskQueue(threads, raw->accepted);
  };
  impl->server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which lets a second relay
  // bind a port already in use and take half its connections unnoticed;
  // a port in use must fail to bind instead.
  impl->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    // Allows a port to be bound again while old connections on it linger in TIME_WAIT, as after a
    // quick restart.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  impl->server.set_keep_alive_max_count(100000);
  impl->server.set_keep_alive_timeout(keep_alive);
  // A larger body is refused by the library before serve runs, so it is neither logged nor
  // counted.
  impl->server.set_payload_max_length(relay::kMaxRequestBytes);
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->serve(req, res);
  };
  // All routing is left to match_route. A method without a handler here, such as PATCH, is
  // answered by the library and does not show in the log or in unrouted_requests().
  impl->server.Get(".*", handler);
  impl->server.Post(".*", handler);
  impl->server.Put(".*", handler);
  impl->server.Delete(".*", handler);

  // Bound to the loopback address only: the relay is for tests on this host.
  int bound = 0;
  // Port 0 asks the system for a free port, and the call returns the one chosen. bind_to_port only
  // reports success, so its result is turned into a port or -1.
  if (port == 0) {
    bound = impl->server.bind_to_any_port("127.0.0.1");
  } else {
    bound = impl->server.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) {
    if (impl->remove_dir) {
      std::error_code ec;
      std::filesystem::remove_all(impl->data_dir, ec);
    }
    return Err("cannot bind 127.0.0.1:" + std::to_string(port));
  }
  impl->port = static_cast<uint16_t>(bound);
  // The socket already listens, so clients may connect before the accept
  // loop runs; their connections wait in the backlog.
  impl->thread = std::thread([raw] { raw->server.listen_after_bind(); });
  // stop() only reaches a server whose accept loop has begun, so start
  // returns once it has.
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return std::unique_ptr<TestRelay>(new TestRelay(std::move(impl)));
}

TestRelay::TestRelay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A test that does not call stop() still gets its threads joined and its temporary folder removed.
TestRelay::~TestRelay() { stop(); }

// May be called repeatedly; later calls return at once. The flag must be set and the waiters woken
// before the join, because the accept thread ends only when its workers do, and a held request
// would otherwise keep one busy forever.
void TestRelay::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->remove_dir) {
    // No worker can be using the state here, since the thread has been joined. Afterwards a relay
    // with a temporary folder has no state, so relay_id() and the methods that use the database
    // must be called before stop().
    impl_->state.reset();  // closes the database before its folder goes
    std::error_code ec;
    std::filesystem::remove_all(impl_->data_dir, ec);
  }
}

uint16_t TestRelay::port() const { return impl_->port; }
// Has no trailing slash, so a path that starts with "/" can be appended directly.
std::string TestRelay::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::array<uint8_t, 32> TestRelay::relay_id() const { return impl_->state->relay_id(); }
const std::string& TestRelay::data_dir() const { return impl_->data_dir; }

// Replaces any earlier fault on the route together with its remaining counts. Requests that
// already took their copy are not affected.
void TestRelay::set_fault(RouteId route, FaultMode fault) {
  std::lock_guard<std::mutex> lock(impl_->faults_mu);
  impl_->faults[static_cast<size_t>(route)] = std::move(fault);
}
// Does not free requests already waiting in a hold; that takes release_held or stop.
void TestRelay::clear_fault(RouteId route) {
  std::lock_guard<std::mutex> lock(impl_->faults_mu);
  impl_->faults[static_cast<size_t>(route)].reset();
}
void TestRelay::clear_faults() {
  std::lock_guard<std::mutex> lock(impl_->faults_mu);
  for (auto& f : impl_->faults) f.reset();
}

// count is a total since the relay started, not the number waiting now: after one hold has been
// released, waiting for the next takes 2. There is no time limit; stop() ends the wait.
bool TestRelay::wait_until_held(RouteId route, uint64_t count) {
  const size_t i = static_cast<size_t>(route);
  std::unique_lock<std::mutex> lock(impl_->stop_mu);
  impl_->stop_cv.wait(lock, [&] { return impl_->stopping || impl_->held_arrived[i] >= count; });
  // Checked again because stopping may have ended the wait before the count was reached.
  return impl_->held_arrived[i] >= count;
}

void TestRelay::release_held(RouteId route) {
  {
    std::lock_guard<std::mutex> lock(impl_->stop_mu);
    // Frees the requests now held on the route. The fault itself stays, so the next request is
    // held again.
    ++impl_->held_release[static_cast<size_t>(route)];
  }
  impl_->stop_cv.notify_all();
}

uint64_t TestRelay::accepted_connections() const {
  return impl_->accepted.load(std::memory_order_relaxed);
}
uint64_t TestRelay::requests(RouteId route) const {
  return impl_->per_route[static_cast<size_t>(route)].load(std::memory_order_relaxed);
}
uint64_t TestRelay::unrouted_requests() const {
  return impl_->unrouted.load(std::memory_order_relaxed);
}

// Returns a copy, oldest first, so the caller can read it while new requests arrive.
std::vector<RecordedRequest> TestRelay::recorded_requests() const {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}
void TestRelay::clear_recorded_requests() {
  std::lock_guard<std::mutex> lock(impl_->log_mu);
  impl_->log.clear();
}

Result<uint64_t, std::string> TestRelay::put_mailbox_item(const std::array<uint8_t, 32>& recipient, ByteView body,
                                                         bool trust_envelope) {
  uint64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(impl_->state->mu);
    now = impl_->state->now();
  }
  const uint64_t seq = inject_mailbox_item(recipient, now, trust_envelope, Bytes(body.begin(), body.end()));
  // inject_mailbox_item reports failure as sequence 0, which becomes an error here.
  if (seq == 0) return Err(std::string("mailbox insert failed"));
  return seq;
}

void TestRelay::set_gifs(std::vector<CannedGif> gifs) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  impl_->state->gifs = std::move(gifs);
}

// Writes a row straight into the group's log and returns its row id. It is stored under the epoch
// read from the group's row, and that epoch is not advanced, even when commit is true. An unknown
// group or a failed query gives nullopt.
std::optional<uint64_t> TestRelay::append_group_item(const std::array<uint8_t, 16>& group, bool commit,
                                                     const Bytes& bytes) {
  std::lock_guard<std::mutex> lock(impl_->state->mu);
  Database& db = impl_->state->db;
  auto q = db.query("SELECT epoch FROM groups WHERE group_id = ?", group);
  if (!q) return std::nullopt;
  auto row = q->step();
  // An empty result means that the step failed, an inner false that there is no such group.
  if (!row || !*row) return std::nullopt;
  const uint64_t epoch = q->u64(0);
  if (!db.execute("INSERT INTO group_items (group_id, epoch, is_commit, message) VALUES (?,?,?,?)", group, epoch,
                  commit, bytes)) {
    return std::nullopt;
  }
  // Read under the same lock as the insert, so that no other insert can change the last row id in
  // between.
  return static_cast<uint64_t>(db.last_insert_rowid());
}

// Stores an item with a receive time of the caller's choosing, which allows items that look old.
// Returns its row id, or 0 when the insert fails.
uint64_t TestRelay::inject_mailbox_item(const std::array<uint8_t, 32>& identity,
                                        uint64_t received_ms, bool trust_flag, const Bytes& body) {
  RelayState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  auto done = st.db.execute(
      "INSERT INTO mailbox (identity_key, received_at, trust, body) VALUES (?,?,?,?)", identity,
      received_ms, trust_flag, body);
  if (!done) return 0;
  return static_cast<uint64_t>(st.db.last_insert_rowid());
}

bool TestRelay::lose_mailbox_item(const std::array<uint8_t, 32>& identity, uint64_t seq) {
  RelayState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  // Confirms first that this identity owns the item. The delete from mailbox_acks goes by seq
  // alone, so without this check a wrong identity could remove another mailbox's acknowledgements.
  auto q = st.db.query("SELECT seq FROM mailbox WHERE identity_key = ? AND seq = ?", identity, seq);
  if (!q) return false;
  auto row = q->step();
  if (!row || !*row) return false;
  if (!st.db.execute("DELETE FROM mailbox_acks WHERE seq = ?", seq)) return false;
  return st.db.execute("DELETE FROM mailbox WHERE identity_key = ? AND seq = ?", identity, seq).has_value();
}

// Sequences come in ascending order. A failed query and an empty mailbox both give an empty list.
std::vector<uint64_t> TestRelay::mailbox_sequences(const std::array<uint8_t, 32>& identity) const {
  RelayState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  std::vector<uint64_t> out;
  auto q = st.db.query("SELECT seq FROM mailbox WHERE identity_key = ? ORDER BY seq", identity);
  if (!q) return out;
  while (true) {
    auto row = q->step();
    if (!row || !*row) break;
    out.push_back(q->u64(0));
  }
  return out;
}

bool TestRelay::drop_last_resort_packages(const std::array<uint8_t, 32>& identity) {
  RelayState& st = *impl_->state;
  std::lock_guard<std::mutex> lock(st.mu);
  // Reports whether the statement ran, not whether a row was there: an identity without such
  // packages also gives true.
  return st.db.execute("DELETE FROM last_resort_key_packages WHERE identity_key = ?", identity).has_value();
}

// Reads the text as either a key or a username. Both fields are cleared first, so at most one is
// set afterwards, and an empty text leaves neither.
void apply_owner_setting(Options& options, std::string_view text) {
  options.owner_key.reset();
  options.owner_username.reset();
  if (text.empty()) return;
  if (text.size() == 64) {
    // 64 hex digits decode to 32 bytes, which exactly fill k. A 64-character text that is not hex
    // falls through and is taken as a username.
    if (std::optional<Bytes> key = hex_decode(text)) {
      std::array<uint8_t, 32> k{};
      std::copy(key->begin(), key->end(), k.begin());
      options.owner_key = k;
      return;
    }
  }
  options.owner_username = std::string(text);
}

// Builds three regular entries and one odd one. For i = 1 the entry is "gif-dog" with ids "aa01"
// and "bb01" and a size of 210 by 110, so a test can tell the entries apart by any field.
std::vector<CannedGif> default_gifs() {
  std::vector<CannedGif> out;
  const char* names[] = {"cat", "dog", "owl"};
  for (int i = 0; i < 3; ++i) {
    CannedGif g;
    g.id = std::string("gif-") + names[i];
    g.preview_id = "aa0" + std::to_string(i);
    g.media_id = "bb0" + std::to_string(i);
    g.width = 200 + 10 * static_cast<uint32_t>(i);
    g.height = 100 + 10 * static_cast<uint32_t>(i);
    std::string preview = std::string("GIF89a preview ") + names[i];
    std::string media = std::string("GIF89a media ") + names[i];
    g.preview_bytes = Bytes(preview.begin(), preview.end());
    g.media_bytes = Bytes(media.begin(), media.end());
    out.push_back(std::move(g));
  }
  // Continues the pattern of preview ids and sizes (230 by 130), but its media_bytes stay empty.
  CannedGif odd;
  odd.id = "gif-odd";
  odd.preview_id = "aa03";
  odd.width = 230;
  odd.height = 130;
  const std::string preview = "GIF89a preview odd";
  odd.preview_bytes = Bytes(preview.begin(), preview.end());
  // Not a media id: the search reports it as it is, so its media is not a
  // relay path.
  odd.media_id = "https://gifs.example/odd.gif";
  out.push_back(std::move(odd));
  return out;
}

}  // namespace orv::test_relay
