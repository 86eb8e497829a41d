// The command catalogue: the commands the page may invoke, in their one
// fixed order, each with its name, whether it answers at once, its
// parameters (the host-side ones too), the published arguments with their
// type descriptions, its result and its doc text, described from the
// declarations of desktop/bindings/commands.h.
//
// Thread contract: collect_command_types runs on the thread that assembles
// the bindings and touches only the collection handed to it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::bindings {

namespace td = typedesc;

// CommandArg is one published argument: its host name, its JSON key and
// its type description.
struct CommandArg {
  std::string name;
  std::string key;
  td::DataType type;
  bool operator==(const CommandArg&) const = default;
};

enum class ResultKind : uint8_t {
  kNone,   // no result description; the invoke resolves with null
  kPlain,  // the success type alone (the command cannot fail)
  kPair,   // the success type (or nothing) and AppError
};

// CommandEntry is one catalogue entry.
struct CommandEntry {
  bool asynchronous = true;
  std::string name;
  // params are every parameter's name in declaration order, the host-side
  // `state` and `app` included; args hold only the published ones.
  std::vector<std::string> params;
  std::vector<CommandArg> args;
  ResultKind result = ResultKind::kPair;
  // success is the success type; empty for a command without a value.
  std::optional<td::DataType> success;
  // error is the AppError reference of a result pair.
  std::optional<td::DataType> error;
  std::string doc;
  std::optional<std::string> deprecation;
  bool operator==(const CommandEntry&) const = default;
};

inline constexpr size_t kCommandCount = 107;

// collect_command_types describes the kCommandCount commands in order into `c`,
// registering every record an argument or result names as it goes.
td::DescribeResult<std::vector<CommandEntry>> collect_command_types(td::TypeCollection& c);

// command_names are the kCommandCount names in catalogue order, without describing
// anything.
const std::vector<std::string_view>& command_names();

// IpcBindings: the catalogue, the type collection it was described into
// and the page's one event record, registered on its own.
struct IpcBindings {
  std::vector<CommandEntry> commands;
  std::unique_ptr<td::TypeCollection> types;
  td::DataType event_type;
};

// check_unique_names refuses a command name registered twice:
// "Command 'x' is registered multiple times. Remove the duplicate
// registration."
Result<void, std::string> check_unique_names(const std::vector<CommandEntry>& commands);

// build_ipc_bindings collects the catalogue, checks its names and
// registers EventDto. A failure stops start-up with its message.
Result<IpcBindings, std::string> build_ipc_bindings();

}  // namespace orv::desktop::bindings
