/*
 * Turns a page's commands into calls on the Updater, its resource table and restart(), each
 * answered through the ReplyFn that came with it. An updater command is checked on the calling
 * thread for a live pool, a known name, a readable argument object and, for a download, a channel,
 * in that order; only then does a pool task hand the owned arguments to run_command. Ids and
 * headers are read inside that task, so their errors come back from there. A resource close skips
 * the pool, while a restart uses it but is refused until the updater reports an install.
 */
#include "desktop/updater/plugin.h"

#include <string>

#include "desktop/json/writer.h"

namespace orv::desktop::updater {

namespace {

using json::Value;

// The text travels as a JSON string, so the page gets it quoted and any quote inside it escaped.
InvokeReply fail(const std::string& text) { return InvokeReply{false, json_string(text)}; }

// Args reads one call's argument object.
class Args {
 public:
  // The result owns the parsed value and keeps nothing of `payload`, which lets a task carry it
  // past the end of the call.
  static Result<Args, std::string> parse(std::string_view payload) {
    auto v = json::parse(payload);
    if (!v) return Err("invalid arguments: " + v.error().to_string());
    if (!v->is_object()) return Err(std::string("invalid arguments: expected an object"));
    // For {"timeout":1,"timeout":30000} the first member already counts 2, so the call is refused
    // instead of one of the two values being picked. Only top-level names are compared here.
    for (const json::Member& m : v->members) {
      if (v->count(m.name) > 1) return Err("invalid arguments: `" + m.name + "` is given twice");
    }
    Args a;
    a.v_ = std::move(v).value();
    return a;
  }

  // get is the member `name`, or null when absent or null.
  const Value* get(std::string_view name) const {
    // The pointer leads into v_, so it must not be used after this Args is moved or destroyed.
    const json::Member* m = v_.find(name);
    return m == nullptr || m->value.is_null() ? nullptr : &m->value;
  }

  // Works on the number's own text, so -1, 1.5 and 1e3 are all refused for holding something other
  // than digits.
  Result<uint64_t, std::string> number(std::string_view name, uint64_t max) const {
    const Value* v = get(name);
    if (v == nullptr) return Err("missing required key " + std::string(name));
    const std::string_view t = v->text;
    // At most 19 digits are let through: the largest, 9999999999999999999, is below 2^64, so
    // stoull below cannot throw. A longer number gets the whole-number error, not the too-large
    // one.
    const bool digits = v->type == json::Type::kNumber && !t.empty() && t.size() <= 19 &&
                        t.find_first_not_of("0123456789") == std::string_view::npos;
    if (!digits) return Err("invalid value for key " + std::string(name) + ": expected a whole number");
    const uint64_t n = std::stoull(std::string(t));
    if (n > max) return Err("invalid value for key " + std::string(name) + ": too large");
    return n;
  }

  // The bound makes the narrowing cast lossless: 4294967295 passes and 4294967296 is refused as
  // too large.
  Result<ResourceId, std::string> rid(std::string_view name) const {
    return static_cast<ResourceId>(ORV_TRY(number(name, UINT32_MAX)));
  }

  // headers reads {name: value} or [[name, value], …]; absent is none.
  Result<std::vector<Header>, std::string> headers() const {
    std::vector<Header> out;
    const Value* v = get("headers");
    if (v == nullptr) return out;
    const std::string bad = "invalid value for key headers: expected name and value texts";
    if (v->is_object()) {
      for (const json::Member& m : v->members) {
        if (!m.value.is_string()) return Err(bad);
        out.push_back(Header{m.name, m.value.text});
      }
    } else if (v->type == json::Type::kArray) {
      // Each item must be an array of exactly two strings; one that isn't fails the whole call
      // rather than being skipped.
      for (const Value& pair : v->items) {
        if (pair.type != json::Type::kArray || pair.items.size() != 2 || !pair.items[0].is_string() ||
            !pair.items[1].is_string()) {
          return Err(bad);
        }
        out.push_back(Header{pair.items[0].text, pair.items[1].text});
      }
    } else {
      return Err(bad);
    }
    // Both shapes end up in `out` first, so this one pass covers either of them, and a single
    // refused header refuses the call.
    for (const Header& h : out) ORV_TRY(check_header(h));
    return out;
  }

 private:
  Value v_;
};

// Without `data` the key is left out altogether, giving {"event":"Finished"}; otherwise `data`
// must write exactly one value after the key.
std::string event_json(std::string_view event, const std::function<void(json::Writer&)>& data) {
  json::Writer w;
  w.begin_object();
  w.key("event").string(event);
  if (data) {
    w.key("data");
    data(w);
  }
  w.end_object();
  return w.take();
}

DownloadEvents events_to(ChannelSend send) {
  DownloadEvents e;
  // Each callback holds its own copy of `send`, so the events stay usable after events_to returns.
  // An unknown length is written as null, with the key still present.
  e.started = [send](std::optional<uint64_t> length) {
    send(event_json("Started", [&](json::Writer& w) {
      w.begin_object();
      w.key("contentLength");
      length ? (void)w.number(*length) : (void)w.null();
      w.end_object();
    }));
  };
  e.progress = [send](uint64_t n) {
    send(event_json("Progress", [&](json::Writer& w) { w.begin_object().key("chunkLength").number(n).end_object(); }));
  };
  e.finished = [send] { send(event_json("Finished", nullptr)); };
  return e;
}

// An empty opener is treated like one that does not recognise the channel, so it is never called;
// a missing or null onEvent has its own error text.
Result<ChannelSend, std::string> channel_of(const Args& a, const ChannelOpener& channels) {
  const Value* v = a.get("onEvent");
  if (v == nullptr) return Err(std::string("missing required key onEvent"));
  std::optional<ChannelSend> send = channels ? channels(*v) : std::nullopt;
  if (!send) return Err(std::string("invalid value for key onEvent: expected a channel"));
  return std::move(*send);
}

// Decides both whether the handler opens a channel and which branch run_command takes, so the two
// cannot disagree about what a download is.
bool is_download(std::string_view cmd) { return cmd == "download" || cmd == "download_and_install"; }

// run_command reads the arguments and runs `cmd` of the updater, a download
// sending its events on `send`; the answer is JSON text or an error text.
Result<std::string, std::string> run_command(Updater& u, const std::optional<ChannelSend>& send, std::string_view cmd,
                                             const Args& a, std::stop_token stop) {
  if (cmd == "check") {
    // A missing or null timeout passes 0 to the updater, while one that is present but malformed
    // fails the call instead of falling back to 0.
    uint64_t timeout = 0;
    if (a.get("timeout") != nullptr) timeout = ORV_TRY(a.number("timeout", UINT32_MAX));
    auto headers = ORV_TRY(a.headers());
    auto found = ORV_TRY(u.check(timeout, headers, stop));
    // Finding no update is a success whose answer is JSON null, not an error.
    return found ? found->to_json() : std::string("null");
  }
  if (is_download(cmd) && send) {
    const ResourceId rid = ORV_TRY(a.rid("rid"));
    auto headers = ORV_TRY(a.headers());
    const ResourceId bytes = ORV_TRY(u.download(rid, headers, events_to(*send), stop));
    // The id's decimal digits are already a JSON number. The page passes it back as bytesRid;
    // download_and_install uses it at once below and answers null.
    if (cmd == "download") return std::to_string(bytes);
    ORV_TRY(u.install(rid, bytes));
    return std::string("null");
  }
  if (cmd == "install") {
    const ResourceId update = ORV_TRY(a.rid("updateRid"));
    const ResourceId bytes = ORV_TRY(a.rid("bytesRid"));
    ORV_TRY(u.install(update, bytes));
    return std::string("null");
  }
  // The handler admits only the four known names and sets `send` for both downloads, so a call
  // through it ends in a branch above.
  return Err(std::string());
}

// Must name the same commands as the branches of run_command: one missing here is answered as not
// found, and one missing there would get an empty error text.
bool is_updater_command(std::string_view cmd) {
  return cmd == "check" || cmd == "download" || cmd == "install" || cmd == "download_and_install";
}

}  // namespace

PluginHandler updater_plugin(std::shared_ptr<Updater> updater, std::shared_ptr<conc::TaskPool> tasks,
                             ChannelOpener channels) {
  // The handler holds the pool weakly: the shell decides when the pool goes,
  // and a call after that is refused rather than keeping it alive.
  return [updater, weak = std::weak_ptr<conc::TaskPool>(tasks), channels](std::string_view cmd,
                                                                          std::string_view payload, const Scope&, ReplyFn reply) {
    // The strong pointer lasts until the handler returns, so the pool cannot go away between this
    // check and submit.
    auto pool = weak.lock();
    if (!pool) {
      reply(fail("no async runtime"));
      return;
    }
    if (!is_updater_command(cmd)) {
      reply(not_found_reply("plugin:updater|" + std::string(cmd)));
      return;
    }
    auto args = Args::parse(payload);
    if (!args) {
      reply(fail(args.error()));
      return;
    }
    // A download's channel is opened now, while the page that asked is the
    // one showing: by the time the task runs another page may show, whose
    // callbacks reuse the same numbers.
    std::optional<ChannelSend> send;
    if (is_download(cmd)) {
      auto opened = channel_of(*args, channels);
      if (!opened) {
        reply(fail(opened.error()));
        return;
      }
      send = std::move(opened).value();
    }
    // Shared because either side may have to answer: the task once it has run, or this call when
    // the pool does not take the task.
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    // The task holds the pool's stop token, never the pool: a task must not
    // be the one to let its own pool go.
    const bool queued = pool->submit([updater, stop = pool->stop_token(), send = std::move(send), cmd = std::string(cmd),
                                       args = std::move(args).value(), shared_reply] {
      auto answer = run_command(*updater, send, cmd, args, stop);
      (*shared_reply)(answer ? InvokeReply{true, *answer} : fail(answer.error()));
    });
    if (!queued) (*shared_reply)(fail("no async runtime"));
  };
}

// Uses no pool, so it still answers after the pool is gone. A second close of an id gets the same
// error as an id that was never given out.
PluginHandler resources_plugin(std::shared_ptr<Updater> updater) {
  return [updater](std::string_view cmd, std::string_view payload, const Scope&, ReplyFn reply) {
    if (cmd != "close") {
      reply(not_found_reply("plugin:resources|" + std::string(cmd)));
      return;
    }
    auto args = Args::parse(payload);
    if (!args) return reply(fail(args.error()));
    auto rid = args->rid("rid");
    if (!rid) return reply(fail(rid.error()));
    // Closing runs at once: it only cancels a download or removes a file.
    if (!updater->resources().close(*rid)) return reply(fail("resource id " + std::to_string(*rid) + " is invalid"));
    reply(InvokeReply{true, "null"});
  };
}

PluginHandler process_plugin(StartupInfo info, RestartSeams seams, std::shared_ptr<conc::TaskPool> tasks,
                             std::shared_ptr<const Updater> updater) {
  return [info = std::move(info), seams = std::move(seams), weak = std::weak_ptr<conc::TaskPool>(tasks),
          updater = std::move(updater)](std::string_view cmd, std::string_view, const Scope&, ReplyFn reply) {
    auto pool = weak.lock();
    if (!pool) {
      reply(fail("no async runtime"));
      return;
    }
    if (cmd != "restart") {
      reply(not_found_reply("plugin:process|" + std::string(cmd)));
      return;
    }
    // A missing updater counts as nothing installed. The test comes before queuing, so an install
    // still under way does not let a restart through.
    if (!updater || !updater->installed()) {
      reply(fail(std::string(kNothingInstalledText)));
      return;
    }
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    // `info` and `seams` are copied, leaving the handler its own for a later call should this
    // restart fail.
    const bool queued = pool->submit([info, seams, shared_reply] {
      auto restarted = restart(info, seams);
      // Only reached when the restart failed, or when a test's exit returns.
      (*shared_reply)(restarted ? InvokeReply{true, "null"} : fail(restarted.error()));
    });
    if (!queued) (*shared_reply)(fail("no async runtime"));
  };
}

}  // namespace orv::desktop::updater
