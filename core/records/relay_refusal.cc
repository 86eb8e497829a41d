/*
 * Emits the field codec that encodes and decodes RelayErrorBody.
 */
#include "core/records/relay_refusal.h"

namespace orv::records {

ORV_FIELD_CODEC(RelayErrorBody)

}  // namespace orv::records
