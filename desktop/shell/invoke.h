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

#include "core/base/secret.h"
#include "desktop/shell/permissions.h"

namespace orv::desktop {

// InvokeReply: `ok` with the value's JSON, or not `ok` with the error's.
// The text is zeroed when the reply goes: a command's answer may spell a
// recovery phrase or a pairing code, and every copy of a reply is dropped
// this way.
struct InvokeReply {
  ~InvokeReply() { secure_wipe(json.data(), json.capacity()); }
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
// shape every answer reaches the page in, written into one allocation (no
// partial copies of the reply are left behind).
std::string reply_envelope(const InvokeReply& r);

// unwired_invoke_handler answers `app_version` with "0.1.0" and every other
// command as not found. It stands in until the command bridge is wired in.
InvokeHandler unwired_invoke_handler();

// PluginHandler: one plugin's commands; `scopes` are the allow and deny
// lists the call was admitted under, for a command that limits its
// arguments.
using PluginHandler =
    std::function<void(std::string_view cmd, std::string_view payload, const Scope& scopes, ReplyFn reply)>;

// PluginRegistry admits every page call by the access list, then routes it:
// "plugin:NAME|CMD" to the plugin NAME with CMD, any other name to the
// invoke handler. A refused call answers "Command <name> not allowed by
// ACL"; a plugin that is not registered, or has no handler, answers
// "Command <CMD> not found".
class PluginRegistry {
 public:
  explicit PluginRegistry(InvokeHandler app, const AccessList& acl = page_access_list())
      : app_(std::move(app)), acl_(acl) {}
  // add registers a plugin; a null handler reserves the name.
  void add(std::string name, PluginHandler handler) { plugins_[std::move(name)] = std::move(handler); }
  void dispatch(const CallSite& from, std::string_view cmd, std::string_view payload, ReplyFn reply) const;

 private:
  InvokeHandler app_;
  const AccessList& acl_;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
};

// main_window_site: a call from the local page in the window "main".
CallSite main_window_site();

// The plugins the shell registers, in order.
inline constexpr std::string_view kPluginNames[] = {"updater", "process", "opener", "dialog"};

}  // namespace orv::desktop
