// Every page record, described into one type collection the way the
// command signatures and the event channel name them. The page bindings are
// generated from what this registers.
#pragma once

#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::dto {

// describe_page_records mentions every page record: answers as plain or
// positional references, lists through the list wrapper, results through
// the generic result with AppError, the events through the channel.
typedesc::DescribeResult<void> describe_page_records(typedesc::TypeCollection& c);

// event_dto_sid is the plain reference of EventDto.
typedesc::DescribeResult<typedesc::DataType> event_dto_sid(typedesc::TypeCollection& c);

}  // namespace orv::desktop::dto
