#include "desktop/bindgen/bindings.h"

#include "desktop/bindings/catalogue.h"
#include "desktop/bindings/typescript_commands.h"
#include "desktop/dto/catalogue.h"
#include "desktop/typedesc/typescript.h"

namespace orv::desktop::bindgen {

typedesc::DescribeResult<std::string> page_bindings() {
  typedesc::TypeCollection c;
  ORV_TRY(dto::describe_page_records(c));
  std::string text = ORV_TRY(typedesc::emit_typescript(c));
  auto commands = bindings::build_ipc_bindings();
  if (!commands) return Err(typedesc::DescribeError{commands.error()});
  text += ORV_TRY(bindings::emit_command_bindings(*commands));
  return text;
}

}  // namespace orv::desktop::bindgen
