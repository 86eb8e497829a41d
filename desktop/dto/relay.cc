/*
 * Turns a relay's description into the page's record, taking the id and the fingerprint from the
 * same key and leaving the call server and the announcement out when the relay gave none.
 */
#include "desktop/dto/relay.h"

#include <utility>

#include "core/records/base64.h"

namespace orv::desktop::dto {

std::string relay_fingerprint(const Key32& relay_key) {
  const std::string hex = records::hex32_string(relay_key);
  std::string out;
  out.reserve(19);
  for (size_t i = 0; i < 16; ++i) {
    // Blanks fall before digits 4, 8 and 12: 16 digits and 3 blanks make the 19 reserved.
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(hex[i]);
  }
  return out;
}

RelayProbeDto relay_probe_dto_from_info(relay::RelayInfo info) {
  RelayProbeDto dto;
  dto.relay_id = records::hex32_string(info.relay_key);
  dto.fingerprint = relay_fingerprint(info.relay_key);
  if (info.sfu) {
    dto.sfu = SfuConfig{std::move(info.sfu->addr), records::base64_encode(info.sfu->cert_der)};
  }
  if (info.announcement) dto.announcement = announcement_dto_from_relay(std::move(*info.announcement));
  return dto;
}

std::string relay_probe_reply_json(const RelayProbeDto& dto) { return to_page_json(dto); }

}  // namespace orv::desktop::dto
