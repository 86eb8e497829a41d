#include "desktop/dto/trust.h"

namespace orv::desktop::dto {

PathKindDto path_kind_dto_from_engine(uint32_t path) {
  return path == 0 ? PathKindDto::kDirect : PathKindDto::kRelayFallback;
}

std::string trust_state_reply_json(TrustStateDto state) { return to_page_json(state); }
std::string path_kind_reply_json(PathKindDto path) { return to_page_json(path); }

}  // namespace orv::desktop::dto
