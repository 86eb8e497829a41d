// The page bindings: every page record described into a fresh type
// collection and emitted as TypeScript.
#pragma once

#include <string>

#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::bindgen {

// page_bindings is the text of page/src/generated/bindings.ts.
typedesc::DescribeResult<std::string> page_bindings();

// command_catalogue_json is the host's command table as the page's tests
// read it: a JSON list, in catalogue order, of {"name": the command,
// "args": [its argument keys in order]}, two-space indented, ending in a
// line feed. It fails as the catalogue's description fails.
typedesc::DescribeResult<std::string> command_catalogue_json();

// host_limits_json is the host's limits that the page applies before it
// calls, as the page's tests read them: one JSON object,
// {"messageTextMaxBytes": the longest message text in UTF-8 bytes,
// "callMedia": whether a call carries audio and video},
// two-space indented, ending in a line feed.
std::string host_limits_json();

}  // namespace orv::desktop::bindgen
