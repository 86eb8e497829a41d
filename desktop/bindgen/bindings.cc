/*
 * Produces three texts from the host's own declarations: TypeScript for the page, the command
 * table as JSON and the host limits as JSON. The first two build the command catalogue anew on
 * each call and pass its failure on; the limits come from constants and cannot fail.
 */
#include "desktop/bindgen/bindings.h"

#include "core/calls/sfu_client.h"
#include "core/engine/room_logic/limits.h"
#include "desktop/bindings/catalogue.h"
#include "desktop/bindings/typescript_commands.h"
#include "desktop/dto/catalogue.h"
#include "desktop/json/writer.h"
#include "desktop/typedesc/typescript.h"

namespace orv::desktop::bindgen {

typedesc::DescribeResult<std::string> page_bindings() {
  typedesc::TypeCollection c;
  ORV_TRY(dto::describe_page_records(c));
  std::string text = ORV_TRY(typedesc::emit_typescript(c));
  auto commands = bindings::build_ipc_bindings();
  // The catalogue reports a plain string, wrapped here to fit this function's error type.
  if (!commands) return Err(typedesc::DescribeError{commands.error()});
  // Commands follow the record types in the text; they were described in a collection of their
  // own, not in c.
  text += ORV_TRY(bindings::emit_command_bindings(*commands));
  return text;
}

typedesc::DescribeResult<std::string> command_catalogue_json() {
  auto commands = bindings::build_ipc_bindings();
  if (!commands) return Err(typedesc::DescribeError{commands.error()});
  json::Writer out(json::Writer::Options{.indent = 2});
  out.begin_array();
  for (const bindings::CommandEntry& entry : commands->commands) {
    out.begin_object().key("name").string(entry.name).key("args").begin_array();
    // Only published arguments are in args, so a command with host-side parameters alone gives an
    // empty list.
    for (const bindings::CommandArg& arg : entry.args) out.string(arg.key);
    out.end_array().end_object();
  }
  out.end_array();
  return out.take() + "\n";
}

std::string host_limits_json() {
  json::Writer out(json::Writer::Options{.indent = 2});
  out.begin_object()
      .key("messageTextMaxBytes")
      .number(static_cast<uint64_t>(engine::rooms::kMaxTextBytes))
      .key("callMedia")
      .boolean(calls::kCallMediaCarried)
      .end_object();
  return out.take() + "\n";
}

}  // namespace orv::desktop::bindgen
