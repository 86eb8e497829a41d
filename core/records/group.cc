/*
 * Invokes the field codec macro for the group records, with Channel's inside its own namespace.
 */
#include "core/records/group.h"

namespace orv::records {

namespace group_kind {
ORV_FIELD_CODEC(Channel)
}  // namespace group_kind

ORV_FIELD_CODEC(OutboxItem)
ORV_FIELD_CODEC(PendingWelcome)
ORV_FIELD_CODEC(GroupTokens)
ORV_FIELD_CODEC(HlcState)

}  // namespace orv::records
