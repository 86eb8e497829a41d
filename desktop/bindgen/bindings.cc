#include "desktop/bindgen/bindings.h"

#include "desktop/dto/catalogue.h"
#include "desktop/typedesc/typescript.h"

namespace orv::desktop::bindgen {

typedesc::DescribeResult<std::string> page_bindings() {
  typedesc::TypeCollection c;
  ORV_TRY(dto::describe_page_records(c));
  return typedesc::emit_typescript(c);
}

}  // namespace orv::desktop::bindgen
