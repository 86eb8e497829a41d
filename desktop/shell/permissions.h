// Page permissions: which platform commands ("plugin:NAME|CMD") the page may
// call, from which window and which kind of page, and how its calls are
// admitted before they run.
//
// The grant is kept only in its resolved form, the access list: constant
// data built once and only read afterwards. Admission reads nothing else.
//
// Thread contract: everything here is immutable after construction; the
// functions keep no state, so any thread may call them without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"

namespace orv::desktop {

// glob_match: `pattern` matches the whole of `text`, case-sensitively; "*"
// matches any run of characters, "/" included. Nothing else is special.
bool glob_match(std::string_view pattern, std::string_view text);

// UrlScopeEntry: one entry of a scope's allow or deny list: a URL glob and,
// when it names one, the application the URL must be opened with.
struct UrlScopeEntry {
  std::string url;
  std::optional<std::string> app;
  bool operator==(const UrlScopeEntry&) const = default;
};

struct Scope {
  std::vector<UrlScopeEntry> allow;
  std::vector<UrlScopeEntry> deny;
  bool operator==(const Scope&) const = default;
};

// PageOrigin: local for a page served from the application's own assets,
// otherwise remote with the page's URL.
struct PageOrigin {
  bool local = true;
  std::string url;
};

// GrantEntry: the windows and webviews (globs over their labels) and the
// kind of page a command is granted to, and the scope limiting its
// arguments.
struct GrantEntry {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  // remote_url: none for the local context, else the glob the page's URL
  // must match.
  std::optional<std::string> remote_url;
  std::optional<uint64_t> scope;
};

struct AccessList {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<GrantEntry>, std::less<>> denied;
  std::map<uint64_t, Scope> scopes;
  std::map<std::string, Scope, std::less<>> global_scopes;
  // app_manifest: the application's own commands are checked like platform
  // commands.
  bool app_manifest = false;
};

// page_access_list: the grant to the window "main" for local pages.
const AccessList& page_access_list();

// CallSite: where a page call comes from.
struct CallSite {
  std::string window;
  std::string webview;
  PageOrigin origin;
};

// Admitted: the grant entries a call was admitted with (none for a call
// that needed no grant).
struct Admitted {
  std::vector<const GrantEntry*> entries;
};

// admit_call: the origin, lookup and check of a page call named `cmd`.
// Refused: "Command " + cmd + " not allowed by ACL". The invoke key is
// checked before this; dispatch and scopes come after.
Result<Admitted, std::string> admit_call(const AccessList& acl, std::string_view cmd, const CallSite& from);

// call_scopes: the allow and deny lists of the kept entries' scopes and the
// plugin's global scope, together.
Scope call_scopes(const AccessList& acl, const Admitted& admitted, std::string_view plugin);

}  // namespace orv::desktop
