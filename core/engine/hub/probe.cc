/*
 * Chains building a client and one info request, turning a failure of either step into an engine
 * error and returning the info otherwise.
 */
#include "core/engine/hub/probe.h"

namespace orv::engine {

EngineResult<relay::RelayInfo> probe_relay(std::string_view url, const RelayClientFactory& make_client,
                                           std::stop_token stop) {
  auto client = make_client(url);
  if (!client) return Err(engine_error_from_relay(client.error()));
  auto info = (*client)->get_relay_info(stop);
  if (!info) return Err(engine_error_from_relay(info.error()));
  return std::move(info).value();
}

}  // namespace orv::engine
