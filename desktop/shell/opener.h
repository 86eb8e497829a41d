// The opener plugin: open_url {url, with?} opens a URL with the system's
// default handler when the scopes of the call admit it. The URL is handed
// to the launcher as one argument; nothing here goes through a shell.
//
// Thread contract: the plugin keeps no state of its own; the launcher must
// be safe to call from the thread that dispatches page calls.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.h"
#include "desktop/shell/invoke.h"
#include "desktop/shell/permissions.h"

namespace orv::desktop {

// UrlLauncher opens an admitted URL with the system's default handler.
class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // open answers the system's error text when the URL cannot be opened.
  virtual Result<void, std::string> open(const std::string& url) = 0;
};

// url_admitted: the URL holds no control character (C0 or C1), space or
// DEL, no deny entry matches it, and an allow entry does whose application
// condition holds: an entry naming no application holds only for a call
// without `with`, one naming an application only for that application.
bool url_admitted(const Scope& scopes, std::string_view url, const std::optional<std::string>& with);

// opener_plugin: the "opener" plugin over `launcher`. Refused: "Not allowed
// to open url " + url (+ " with " + app); commands other than open_url are
// not found.
PluginHandler opener_plugin(std::shared_ptr<UrlLauncher> launcher);

}  // namespace orv::desktop
