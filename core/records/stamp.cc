/*
 * Expands the field codec macro for the clock stamp and custom-emoji records.
 */
#include "core/records/stamp.h"

namespace orv::records {

ORV_FIELD_CODEC(Stamp)
ORV_FIELD_CODEC(CustomEmojiEntry)
ORV_FIELD_CODEC(CustomEmojiRef)
ORV_FIELD_CODEC(EmojiUse)

}  // namespace orv::records
