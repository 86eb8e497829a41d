#include "core/records/relay_refusal.h"

namespace orv::records {

void RelayErrorBody::encode(CompactWriter& w) const {
  w.u32(static_cast<uint32_t>(code));
  w.text(message);
}

CompactResult<RelayErrorBody> RelayErrorBody::decode(CompactReader& r) {
  RelayErrorBody x;
  uint32_t n = ORV_TRY(r.u32());
  auto code = relay_error_code_from_number(n);
  if (!code) return Err(CompactError::kInvalidValue);
  x.code = *code;
  x.message = ORV_TRY(r.text());
  return x;
}

}  // namespace orv::records
