/*
 * Builds the TypeScript source of `makeCommands` as one string. Fixed preamble text comes first,
 * then one arrow function per catalogue entry, then the closing braces. Argument and result types
 * are rendered against the same type collection, and a type that can't be described fails the
 * whole emission.
 */
#include "desktop/bindings/typescript_commands.h"

#include "desktop/typedesc/typescript.h"

namespace orv::desktop::bindings {

namespace {

td::DescribeResult<std::string> arg_type(const td::TypeCollection& c, const td::DataType& t) {
  // The page hands its channel object over; the shell sends what it
  // serialises to.
  if (t.kind == td::DataType::Kind::kReference && t.type_id == td::kChannelId) return std::string("ChannelRef");
  return td::typescript_type(c, t);
}

}  // namespace

td::DescribeResult<std::string> emit_command_bindings(const IpcBindings& b) {
  // `b.types` must be set; it is dereferenced unchecked.
  const td::TypeCollection& c = *b.types;
  std::string out;
  out.append(
      "\n"
      "/**\n"
      " * A channel the page opened through the shell, as it is handed to\n"
      " * `subscribeEvents`: the shell sends what it serialises to.\n"
      " */\n"
      "export type ChannelRef = { toJSON(): unknown };\n"
      "\n"
      "/**\n"
      " * The shell's invoke: a command's name and its arguments by key. It\n"
      " * resolves with the result, or rejects with an `AppError` or the\n"
      " * bridge's own refusal text.\n"
      " */\n"
      "export type Invoke = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;\n"
      "\n"
      "/**\n"
      " * One typed function per host command.\n"
      " */\n"
      "export function makeCommands(invoke: Invoke) {\n"
      "  return {\n");
  for (const CommandEntry& e : b.commands) {
    td::append_jsdoc(out, e.doc, "    ");
    std::string params;
    std::string keys;
    for (const CommandArg& a : e.args) {
      // `params` and `keys` grow in step, so one emptiness test places both separators.
      if (!params.empty()) {
        params += ", ";
        keys += ", ";
      }
      params += a.key + ": " + ORV_TRY(arg_type(c, a.type));
      keys += a.key;
    }
    // A command with no success type is typed `Promise<null>`.
    std::string result = "null";
    if (e.success) result = ORV_TRY(td::typescript_type(c, *e.success));
    out.append("    ").append(td::camel_case(e.name)).append(": (").append(params).append("): Promise<");
    // The invoke string keeps the catalogue spelling, because the bridge matches names exactly;
    // only the property is camel-cased.
    out.append(result).append("> =>\n      invoke<").append(result).append(">(\"").append(e.name).append("\"");
    // Keys double as parameter names, so shorthand suffices: string arguments `a` and `b` give
    // `(a: string, b: string)` and `{ a, b }`.
    if (!e.args.empty()) out.append(", { ").append(keys).append(" }");
    out.append("),\n");
  }
  out.append("  };\n}\n");
  return out;
}

}  // namespace orv::desktop::bindings
