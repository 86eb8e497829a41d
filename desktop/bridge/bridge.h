// The command bridge: every invoke of the page reaches its command here.
//
// dispatch finds the command by its exact name (3 to 26 bytes, compared
// byte for byte, nothing allocated) and reports whether the name is a
// command at all; a false answer leaves the page's call to the shell,
// which rejects it as "Command <name> not found". A payload longer than
// the command's payload_limit is refused there and then, unread. The two synchronous
// commands, app_version and set_tray_state, answer within the call; every
// other command moves the whole invoke into one task of the task pool and
// returns at once. Inside the task the command's arguments are read as the
// catalogue declares them (desktop/bindings/commands.h), then it runs and
// answers the call exactly once: resolved with the result's JSON, or
// rejected with the argument error text as a JSON string or with the
// AppError object.
//
// Thread contract: dispatch and invoke may be called from any thread at
// once; the bridge keeps nothing between invokes. The state, the pool, the
// application handle, the channel resolver and the loops must outlive
// every task the bridge started (the pool joins its tasks when it goes).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/concurrency/mutex.h"
#include "core/concurrency/task_pool.h"
#include "desktop/commands/args/reader.h"
#include "desktop/channel/page_channel.h"
#include "desktop/dto/wiped.h"
#include "desktop/error/error.h"
#include "desktop/state/state.h"

namespace orv::desktop::bridge {

inline constexpr size_t kMinCommandName = 3;
inline constexpr size_t kMaxCommandName = 26;

// ReplyFn answers the page's call once: resolved or rejected, with JSON
// text held in wiped storage.
using ReplyFn = std::function<void(bool resolved, dto::WipedText json)>;

class ChannelResolver;

// Invoke is one call of the page.
struct Invoke {
  std::string name;
  Payload payload;
  ReplyFn reply;
  // channels opens the channels this call names, for the page that made
  // it; null takes the bridge's resolver.
  std::shared_ptr<ChannelResolver> channels = nullptr;
};

// AppHandle is what the synchronous commands need of the application.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // package_version is the running application's version.
  virtual std::string package_version() const = 0;
  // refresh_tray_icon shows the app's state in the tray; without a tray it
  // does nothing.
  virtual void refresh_tray_icon(bool unread, bool locked) = 0;
};

// HeadlessApp: "0.1.0", and no tray.
class HeadlessApp final : public AppHandle {
 public:
  std::string package_version() const override { return "0.1.0"; }
  void refresh_tray_icon(bool, bool) override {}
};

// ChannelResolver turns the page's channel reference into the channel the
// host sends page events on. A channel may outlive the resolver and the
// bridge: the event task keeps it until it ends.
class ChannelResolver {
 public:
  virtual ~ChannelResolver() = default;
  // resolve is the channel, or null when the page opened no such channel.
  virtual std::unique_ptr<PageChannel> resolve(ChannelRef ref) = 0;
};

// RecordingChannels: a resolver for a host without a window. Every channel
// exists; what is sent on it is kept, by channel, for whoever asks.
// Thread contract: safe for concurrent use.
class RecordingChannels final : public ChannelResolver {
 public:
  std::unique_ptr<PageChannel> resolve(ChannelRef ref) override;
  std::vector<std::string> messages(ChannelRef ref);

  struct Sent {
    conc::Mutex mu;
    std::vector<std::pair<uint32_t, std::string>> messages ORV_GUARDED_BY(mu);
  };

 private:
  const std::shared_ptr<Sent> sent_ = std::make_shared<Sent>();
};

// BackgroundLoops starts the account's background work (the sync and the
// accept loop) once a session is open. The stopping is the state's (its
// stop slots). This one starts nothing.
class BackgroundLoops {
 public:
  virtual ~BackgroundLoops() = default;
  virtual void start(DesktopState& state) { (void)state; }
};

// Reply is what an invoke answered.
struct Reply {
  bool resolved = false;
  std::string json;
  bool operator==(const Reply&) const = default;
};

class Bridge {
 public:
  Bridge(SharedState state, std::shared_ptr<conc::TaskPool> tasks, std::shared_ptr<AppHandle> app,
         std::shared_ptr<ChannelResolver> channels, std::shared_ptr<BackgroundLoops> loops);

  // dispatch hands one invoke to its command: true once a synchronous
  // command has answered or an asynchronous one has been started (or
  // refused by a pool that is shutting down, answered as io "no async
  // runtime"); false, with the invoke dropped unanswered, for a name that
  // is no command.
  bool dispatch(Invoke invoke);

  // invoke dispatches and waits for the answer; a name that is no command
  // is rejected with the JSON string "Command <name> not found".
  Reply invoke(std::string_view name, Payload payload);

  DesktopState& state() { return *state_; }

 private:
  SharedState state_;
  std::shared_ptr<conc::TaskPool> tasks_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<ChannelResolver> channels_;
  std::shared_ptr<BackgroundLoops> loops_;
};

// find_command is the command's place in the catalogue, or none. It
// allocates nothing.
std::optional<size_t> find_command(std::string_view name);

// kPayloadMaxBytes bounds the JSON text of a call's payload. A command's
// arguments are ids, names and a few numbers; a payload of megabytes is
// copied on the window's thread, stalls it, and stays in the host's memory.
inline constexpr size_t kPayloadMaxBytes = 64 * 1024;

// payload_limit is the largest payload, in bytes of JSON text, that a call
// named `name` may carry: kPayloadMaxBytes, or for the few commands that
// carry content (a message's text, an app-state value, the configuration,
// the page's read markers) a bound made from that content's own limits
// with room for JSON's escapes. Names that are no command (the shell's
// plugin calls) get kPayloadMaxBytes too. It allocates nothing.
size_t payload_limit(std::string_view name);

// payload_refusal is the answer to a call over its payload limit, given
// before the payload is read: invalid_input naming "payload".
AppError payload_refusal();

// lock_app is the desktop's lock path, shared by lock_session and the
// tray: lock_count bumped first, the background loops stopped, the
// engine's work cancelled, then the engine locked; not_configured when
// there is no engine.
Result<void, AppError> lock_app(DesktopState& state);

}  // namespace orv::desktop::bridge
