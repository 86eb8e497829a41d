/*
 * Maps the engine's path number to a path kind and serializes handshake states, path kinds and
 * consent warnings through to_page_json as ordinary strings.
 */
#include "desktop/dto/trust.h"

namespace orv::desktop::dto {

PathKindDto path_kind_dto_from_engine(uint32_t path) {
  return path == 0 ? PathKindDto::kDirect : PathKindDto::kRelayFallback;
}

std::string trust_state_reply_json(TrustStateDto state) { return to_page_json(state); }
std::string path_kind_reply_json(PathKindDto path) { return to_page_json(path); }
std::string consent_warning_list_reply_json(const std::vector<ConsentWarningDto>& warnings) {
  return to_page_json(warnings);
}

}  // namespace orv::desktop::dto
