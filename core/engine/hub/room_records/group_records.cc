/*
 * Defines the field codec that GroupRecord's ORV_FIELDS list describes.
 */
#include "core/engine/hub/room_records/group_records.h"

namespace orv::engine {

ORV_FIELD_CODEC(GroupRecord)

}  // namespace orv::engine
