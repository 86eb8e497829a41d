// http_relay_client_factory: the RelayClientFactory of the real HTTP relay
// client, whose base-URL rule (trimmed, trailing "/" dropped, "https://", or
// plain "http://" only to this computer) is read by the same URL parser that
// the connection uses, so no address passes a check and then connects
// somewhere else.
#pragma once

#include "core/engine/hub/engine.h"

namespace orv::engine {

RelayClientFactory http_relay_client_factory();

}  // namespace orv::engine
