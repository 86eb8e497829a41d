// probe_relay: what a relay says about itself, for the first run, before
// any relay is configured.
//
// It needs no engine and changes nothing: a one-off client is built for the
// URL, asked for the relay's self-signed description and dropped. Nothing
// is trusted beyond the description's own signature; whether it is the
// right relay is the user's and the configuration's decision.
//
// Thread contract: any thread; several probes may run at once.
#pragma once

#include <stop_token>
#include <string_view>

#include "core/engine/hub/engine.h"
#include "core/relay/records_info.h"

namespace orv::engine {

// probe_relay builds the client with make_client, whose URL rule is the
// connection's own (trimmed, trailing "/" dropped, "https://" or plain
// "http://" to this computer only); a refused address is InvalidInput
// "relay url" and nothing is sent. Relay failures map through
// engine_error_from_relay.
EngineResult<relay::RelayInfo> probe_relay(std::string_view url, const RelayClientFactory& make_client,
                                           std::stop_token stop = {});

}  // namespace orv::engine
