// The page's typed command functions, written after the records in the
// page bindings: makeCommands(invoke) gives one function per command, in
// catalogue order, named in camelCase, taking the page arguments in order
// and returning a Promise of the command's result.
#pragma once

#include <string>

#include "desktop/bindings/catalogue.h"

namespace orv::desktop::bindings {

td::DescribeResult<std::string> emit_command_bindings(const IpcBindings& b);

}  // namespace orv::desktop::bindings
