/*
 * Converts an engine identity summary into its page record and serialises it; the single-record
 * reply goes through identity_json, so both give the same text, while lists are serialised
 * directly.
 */
#include "desktop/dto/identity.h"

#include <utility>

namespace orv::desktop::dto {

IdentityDto identity_dto_from_engine(engine::IdentitySummary identity) {
  return IdentityDto{identity.index, records::hex32_string(identity.identity), std::move(identity.username),
                     identity.active};
}

std::string identity_json(const IdentityDto& dto) { return to_page_json(dto); }
std::string identity_reply_json(const IdentityDto& dto) { return identity_json(dto); }
std::string identity_list_reply_json(const std::vector<IdentityDto>& list) { return to_page_json(list); }

}  // namespace orv::desktop::dto
