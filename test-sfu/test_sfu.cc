/*
 * Runs a QUIC server with one acceptor thread and one thread for each accepted connection. A
 * connection's thread reads frames off its first stream, hands the Join to handle_join and applies
 * subscription frames itself. What the threads learn goes into Impl under one mutex, and each step
 * recorded there bumps a version and notifies, which is how wait_for knows when to try its
 * predicate again. Shutdown sets a flag, ends the blocking waits, and joins the acceptor before
 * the connection threads.
 */
#include "test-sfu/test_sfu.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/calls/sfu_frames.h"
#include "core/records/signing.h"
#include "core/records/versioned.h"
#include "core/transport/quic/endpoint.h"

namespace orv::test_sfu {

namespace quic = transport::quic;

namespace {

// kHangGuard bounds wait_for so a broken test fails instead of hanging.
constexpr auto kHangGuard = std::chrono::seconds(120);

class StreamSource final : public calls::FrameSource {
 public:
  StreamSource(quic::Stream& s, const std::stop_token& stop) : s_(s), stop_(stop) {}
  // Turns partial reads into one exact read by dropping the filled part each time: asked for 10
  // bytes and given 4, the span keeps the last 6 and the loop reads again. An empty span succeeds
  // without touching the stream.
  Result<std::monostate, std::string> read_exact(std::span<uint8_t> out) override {
    while (!out.empty()) {
      auto got = s_.read(out, stop_);
      // A read of 0 bytes counts as the end too; the span would not shrink and the loop would
      // spin.
      if (!got || *got == 0) return Err(std::string("the stream ended"));
      out = out.subspan(*got);
    }
    return std::monostate{};
  }

 private:
  quic::Stream& s_;
  const std::stop_token& stop_;  // the caller's, which outlives this
};

class StreamSink final : public calls::FrameSink {
 public:
  StreamSink(quic::Stream& s, const std::stop_token& stop) : s_(s), stop_(stop) {}
  Result<std::monostate, std::string> write(ByteView bytes) override {
    if (!s_.write(bytes, stop_)) return Err(std::string("the stream is closed"));
    return std::monostate{};
  }

 private:
  quic::Stream& s_;
  const std::stop_token& stop_;  // the caller's, which outlives this
};

// One per accepted connection, kept with live false after it ends. room and slot mean something
// only once welcomed is set.
struct ConnState {
  records::Id16 room{};
  uint64_t slot = 0;
  bool welcomed = false;
  bool live = true;
  std::set<Subscription> subs;
};

}  // namespace

struct TestSfu::Impl {
  Options options;
  const TestSfu* self = nullptr;
  Bytes cert_der;
  std::shared_ptr<quic::Endpoint> endpoint;
  uint16_t port4 = 0;
  uint16_t port6 = 0;
  std::stop_source stop;

  // Guards the fields below except acceptor, which only start() and stop() touch. options,
  // cert_der and the ports are set before the acceptor thread starts and are read without it.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Lets wait_for tell a recorded change from a spurious wakeup.
  uint64_t version = 0;
  bool released = false;
  std::vector<std::string> log;
  std::vector<Bytes> tokens;
  // A list, because each connection thread keeps a reference to its entry while later accepts
  // append; a growing vector would move the entries.
  std::list<ConnState> conns;
  std::deque<Fault> faults;
  size_t accepted = 0;
  std::vector<int> families;
  std::vector<std::thread> threads;
  std::thread acceptor;
  bool stopped = false;

  // Call with mu held and after the new state is written, so that a woken waiter finds it.
  void changed() {
    ++version;
    cv.notify_all();
  }

  uint64_t now_ms() const {
    return (options.clock != nullptr ? *options.clock : SystemClock::instance()).now_unix_ms();
  }

  void accept_loop() {
    for (;;) {
      auto link = endpoint->accept(stop.get_token());
      if (!link) return;
      std::lock_guard<std::mutex> l(mu);
      // stop() sets this under mu, so a link accepted late gets no thread.
      if (stopped) return;
      ++accepted;
      families.push_back((*link)->remote_address().family());
      std::optional<Fault> fault;
      if (!faults.empty()) {
        fault = std::move(faults.front());
        faults.pop_front();
      }
      conns.emplace_back();
      auto it = std::prev(conns.end());
      changed();
      threads.emplace_back(
          [this, conn_link = std::move(*link), it, fault = std::move(fault)]() mutable {
            serve(conn_link, *it, fault);
            // The link is closed before live is cleared, so once a test sees the connection as
            // ended, close has already been called.
            conn_link->close(0, "");
            std::lock_guard<std::mutex> g(mu);
            it->live = false;
            changed();
          });
    }
  }

  // refusal_of checks a Join's token; none when it is admitted.
  std::optional<uint32_t> refusal_of(const records::SignedRoomToken& token,
                                     const ConnState& self_conn) const {
    // Needs mu held, as it walks conns. The signature comes first: a token that fails it gives 0
    // whatever its other fields say.
    if (!records::verify_room_token(token, options.relay_id)) return 0;
    // The limit itself still passes: a value_5 of 5000 is admitted at 5000 and gives 2 at 5001.
    if (token.body.value_5 < now_ms()) return 2;
    // Only live, welcomed entries hold a slot, so a connection that ended, was refused or has not
    // joined blocks nobody.
    for (const ConnState& c : conns) {
      if (&c != &self_conn && c.live && c.welcomed && c.room == token.body.room &&
          c.slot == token.body.slot) {
        return 1;
      }
    }
    return std::nullopt;
  }

  static bool send_reply(quic::Stream& s, const records::SfuReply& reply,
                         const std::stop_token& stop) {
    StreamSink sink(s, stop);
    return write_frame_body(sink, records::encode_versioned(reply)).has_value();
  }

  // Returning ends the connection: the thread that called this then closes the link and clears
  // live.
  void serve(const std::shared_ptr<quic::Link>& link, ConnState& me,
             const std::optional<Fault>& fault) {
    const std::stop_token st = stop.get_token();
    auto stream = link->accept_stream(st);
    if (!stream) return;
    StreamSource source(*stream, st);
    bool joined = false;
    for (;;) {
      // Read without mu, since this can block for as long as the client stays quiet.
      auto body = calls::read_sfu_frame(source);
      if (!body) return;
      auto frame = records::decode_versioned<records::SfuFrame>(*body);
      if (!frame) return;
      if (const auto* join = std::get_if<records::sfu_frame::Join>(&frame->v)) {
        if (joined) return;
        joined = true;
        // handle_join locks mu itself, so the lock below must not be held yet.
        if (!handle_join(*stream, me, join->token, fault, st)) return;
        continue;
      }
      if (!joined) return;
      std::lock_guard<std::mutex> l(mu);
      if (const auto* sub = std::get_if<records::sfu_frame::Subscribe>(&frame->v)) {
        // The flag is logged but is not part of the key: two subscribes for one id and media with
        // different flags leave one entry and two log lines.
        me.subs.insert({sub->id, sub->media});
        log.push_back("subscribe " + std::to_string(sub->id) + " " +
                      std::to_string(static_cast<uint32_t>(sub->media)) + " " +
                      std::to_string(sub->flag));
      } else {
        const auto& unsub = std::get<records::sfu_frame::Unsubscribe>(frame->v);
        me.subs.erase({unsub.id, unsub.media});
        log.push_back("unsubscribe " + std::to_string(unsub.id) + " " +
                      std::to_string(static_cast<uint32_t>(unsub.media)));
      }
      changed();
    }
  }

  // handle_join answers a Join; false when the connection should end.
  bool handle_join(quic::Stream& stream, ConnState& me, const records::SignedRoomToken& token,
                   const std::optional<Fault>& fault, const std::stop_token& st) {
    std::optional<uint32_t> refusal;
    {
      std::unique_lock<std::mutex> l(mu);
      // Recorded before any verdict, so refused and silent Joins show up too, and a test can wait
      // for this line while the connection is still silent.
      log.push_back("join " + std::to_string(token.body.slot));
      records::CompactWriter w;
      token.encode(w);
      tokens.push_back(std::move(w).take());
      changed();
      if (fault && fault->kind == Fault::Kind::kSilent) {
        // stop() requests stop before it notifies under the mutex, so this
        // wait cannot miss it.
        cv.wait(l, [&] { return released || st.stop_requested(); });
        if (st.stop_requested()) return false;
      }
      if (fault && fault->kind == Fault::Kind::kRefuse) {
        refusal = fault->reason;
      } else {
        // The check and the claim below share one hold of mu; with a gap between them, two Joins
        // for the same slot could both pass. After a silent wait the check uses the clock and
        // connections as they are then.
        refusal = refusal_of(token, me);
      }
      // A raw reply claims no slot even for a good token, so that connection stays out of
      // subscriptions() and live_slots().
      if (!refusal && !(fault && fault->kind == Fault::Kind::kRawReply)) {
        me.room = token.body.room;
        me.slot = token.body.slot;
        me.welcomed = true;
        changed();
      }
    }
    // Returns true whatever the bytes were, so later frames on this connection are still read and
    // logged.
    if (fault && fault->kind == Fault::Kind::kRawReply) {
      StreamSink sink(stream, st);
      (void)sink.write(fault->raw);
      (void)stream.flush(st);
      return true;
    }
    records::SfuReply reply;
    if (refusal) {
      // The refusal number travels in the Media alternative, cast to MediaKind; an admitted Join
      // gets Id with its own slot.
      reply.v = records::sfu_reply::Media{static_cast<records::MediaKind>(*refusal)};
    } else {
      reply.v = records::sfu_reply::Id{token.body.slot};
    }
    if (!send_reply(stream, reply, st)) return false;
    // Stalls only after the welcome has been sent, and a refused Join skips it. The wait lets go
    // of mu, so other connections carry on.
    if (!refusal && fault && fault->kind == Fault::Kind::kStallAfterWelcome) {
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, [&] { return released || st.stop_requested(); });
      return !st.stop_requested();
    }
    if (refusal || (fault && fault->kind == Fault::Kind::kCloseAfterWelcome)) {
      // The answer must arrive before the connection goes.
      (void)stream.flush(st);
      return false;
    }
    return true;
  }
};

TestSfu::TestSfu(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->self = this; }

TestSfu::~TestSfu() { stop(); }

Result<std::unique_ptr<TestSfu>, std::string> TestSfu::start(Options options) {
  auto impl = std::make_unique<Impl>();
  auto server = quic::self_signed_server_profile("sfu.test", options.alpn);
  if (!server) return Err(server.error());
  impl->cert_der = server->cert_der;
  quic::EndpointOptions eo;
  impl->endpoint = quic::Endpoint::bind_profile(server->profile, eo,
                                                {quic::loopback_address(AF_INET, options.port),
                                                 quic::loopback_address(AF_INET6, options.port)});
  if (impl->endpoint == nullptr) return Err(std::string("could not bind 127.0.0.1"));
  impl->port4 = impl->endpoint->port_v4();
  impl->port6 = impl->endpoint->port_v6();
  // IPv4 is required because addr() is built from it; a port6 of 0 is accepted and makes addr_v6()
  // return none.
  if (impl->port4 == 0) return Err(std::string("could not bind 127.0.0.1"));
  impl->options = std::move(options);
  std::unique_ptr<TestSfu> sfu(new TestSfu(std::move(impl)));
  Impl* raw = sfu->impl_.get();
  // Started last, when Impl is filled in. raw stays valid because the destructor runs stop(),
  // which joins this thread before Impl is destroyed.
  raw->acceptor = std::thread([raw] { raw->accept_loop(); });
  return sfu;
}

void TestSfu::stop() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Makes a repeated call a no-op, as when the destructor follows an explicit stop().
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->stop.request_stop();
  impl_->endpoint->close();
  // The acceptor is joined first: once it has ended nothing adds to threads, so the move below
  // takes them all.
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    threads = std::move(impl_->threads);
    impl_->cv.notify_all();
  }
  // Joined without mu, because each thread locks it to clear live before it ends; holding it here
  // would deadlock.
  for (std::thread& t : threads) t.join();
}

std::string TestSfu::addr() const { return "127.0.0.1:" + std::to_string(impl_->port4); }

std::optional<std::string> TestSfu::addr_v6() const {
  if (impl_->port6 == 0) return std::nullopt;
  return "[::1]:" + std::to_string(impl_->port6);
}

const Bytes& TestSfu::cert_der() const { return impl_->cert_der; }

std::vector<std::string> TestSfu::log() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->log;
}

std::vector<Bytes> TestSfu::tokens() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->tokens;
}

std::set<Subscription> TestSfu::subscriptions(const records::Id16& room, uint64_t slot) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // At most one entry can match, since refusal_of turns away a second Join for a held slot.
  for (const ConnState& c : impl_->conns) {
    if (c.live && c.welcomed && c.room == room && c.slot == slot) return c.subs;
  }
  return {};
}

std::set<uint64_t> TestSfu::live_slots(const records::Id16& room) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::set<uint64_t> out;
  for (const ConnState& c : impl_->conns) {
    if (c.live && c.welcomed && c.room == room) out.insert(c.slot);
  }
  return out;
}

size_t TestSfu::connection_count() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->accepted;
}

std::vector<int> TestSfu::connection_families() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->families;
}

size_t TestSfu::live_count() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  size_t n = 0;
  // Counts from the accept on, so connections that have not joined yet are included; live_slots()
  // leaves those out.
  for (const ConnState& c : impl_->conns) n += c.live ? 1 : 0;
  return n;
}

bool TestSfu::wait_for(const std::function<bool(const TestSfu&)>& pred) const {
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  for (;;) {
    uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> l(impl_->mu);
      // Taken before pred runs. If a change lands while pred is looking, version no longer equals
      // seen, so the wait below returns at once and pred runs again instead of missing it.
      seen = impl_->version;
    }
    if (pred(*this)) return true;
    std::unique_lock<std::mutex> l(impl_->mu);
    if (!impl_->cv.wait_until(l, guard, [&] { return impl_->version != seen; })) return pred(*this);
  }
}

void TestSfu::fault_next(size_t n, Fault fault) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Appends behind faults still queued, and each accept takes one from the front: fault_next(2, a)
  // then fault_next(1, b) gives a to the next two connections and b to the third.
  for (size_t i = 0; i < n; ++i) impl_->faults.push_back(fault);
}

void TestSfu::release() {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Never reset, so connections accepted later with a silent or stalling fault do not wait either.
  impl_->released = true;
  impl_->cv.notify_all();
}

}  // namespace orv::test_sfu
