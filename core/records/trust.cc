/*
 * Expands the field codec macro for trust messages, envelopes, socket addresses, endpoints and
 * capabilities, each inside its namespace.
 */
#include "core/records/trust.h"

namespace orv::records {

namespace trust_message {
ORV_FIELD_CODEC(Accept)
ORV_FIELD_CODEC(Token)
}  // namespace trust_message

ORV_FIELD_CODEC(TrustEnvelope)

namespace socket_address {
ORV_FIELD_CODEC(V4)
ORV_FIELD_CODEC(V6)
}  // namespace socket_address

ORV_FIELD_CODEC(EndpointAddr)
ORV_FIELD_CODEC(Capability)

}  // namespace orv::records
