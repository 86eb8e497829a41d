// The page's calls as the shell routes them: a command name, its payload
// as JSON text and a reply that is called once, from any thread.
//
// Thread contract: the functions here keep no state; a PluginRegistry is
// filled before the window opens and only read afterwards, so dispatch may
// run on any thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orv::desktop {

// InvokeReply: `ok` with the value's JSON, or not `ok` with the error's.
struct InvokeReply {
  bool ok = false;
  std::string json;
  bool operator==(const InvokeReply&) const = default;
};

using ReplyFn = std::function<void(InvokeReply)>;
using InvokeHandler = std::function<void(std::string_view cmd, std::string_view payload, ReplyFn reply)>;

// json_string: `text` as a JSON string (invalid UTF-8 replaced).
std::string json_string(std::string_view text);

// not_found_reply: the error "Command " + cmd + " not found".
InvokeReply not_found_reply(std::string_view cmd);

// reply_envelope: {"ok":true,"value":…} or {"ok":false,"error":…}, the one
// shape every answer reaches the page in.
std::string reply_envelope(const InvokeReply& r);

// unwired_invoke_handler answers `app_version` with "0.1.0" and every other
// command as not found. It stands in until the command bridge is wired in.
InvokeHandler unwired_invoke_handler();

// PluginRegistry: "plugin:NAME|CMD" goes to the plugin NAME with CMD, any
// other name to the invoke handler. A plugin that is not registered, or
// that has no handler yet, answers not found under the whole name.
class PluginRegistry {
 public:
  explicit PluginRegistry(InvokeHandler app) : app_(std::move(app)) {}
  // add registers a plugin; a null handler reserves the name.
  void add(std::string name, InvokeHandler handler) { plugins_[std::move(name)] = std::move(handler); }
  void dispatch(std::string_view cmd, std::string_view payload, ReplyFn reply) const;

 private:
  InvokeHandler app_;
  std::map<std::string, InvokeHandler, std::less<>> plugins_;
};

// The plugins the shell registers, in order.
inline constexpr std::string_view kPluginNames[] = {"updater", "process", "opener", "dialog"};

}  // namespace orv::desktop
