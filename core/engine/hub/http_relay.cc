/*
 * Builds a new HTTP client for each URL, passing on a construction error or returning the client
 * as a shared RelayApi.
 */
#include "core/engine/hub/http_relay.h"

#include "core/relay/http_client.h"

namespace orv::engine {

RelayClientFactory http_relay_client_factory() {
  return [](std::string_view url) -> relay::RelayResult<std::shared_ptr<relay::RelayApi>> {
    auto client = relay::new_relay_http_client(url);
    if (!client) return Err(client.error());
    return std::shared_ptr<relay::RelayApi>(std::move(client).value());
  };
}

}  // namespace orv::engine
