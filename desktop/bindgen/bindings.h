// The page bindings: every page record described into a fresh type
// collection and emitted as TypeScript.
#pragma once

#include <string>

#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::bindgen {

// page_bindings is the text of page/src/generated/bindings.ts.
typedesc::DescribeResult<std::string> page_bindings();

}  // namespace orv::desktop::bindgen
