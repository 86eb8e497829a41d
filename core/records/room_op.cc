/*
 * Emits the field codecs of the eight room operation kinds, then that of RoomOp, which carries
 * one.
 */
#include "core/records/room_op.h"

namespace orv::records {

namespace room_op {
ORV_FIELD_CODEC(Message)
ORV_FIELD_CODEC(Edit)
ORV_FIELD_CODEC(Delete)
ORV_FIELD_CODEC(React)
ORV_FIELD_CODEC(Unreact)
ORV_FIELD_CODEC(Pin)
ORV_FIELD_CODEC(Unpin)
ORV_FIELD_CODEC(Call)
}  // namespace room_op

ORV_FIELD_CODEC(RoomOp)

}  // namespace orv::records
