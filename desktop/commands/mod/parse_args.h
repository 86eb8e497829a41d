// Parsers that commands run on their id arguments once those have been
// read: hex text into 16- and 32-byte ids, read markers into a map from
// room to stamp. Every failure is the invalid-input AppError with the
// argument's field text ("invalid room"); where the text went wrong is not
// said. None touches the engine or the store.
//
// field texts must be string literals: the error keeps a view of them.
//
// Thread contract: plain functions over their arguments.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.h"
#include "core/records/names.h"
#include "core/records/stamp.h"
#include "desktop/dto/rooms.h"
#include "desktop/error/error.h"

namespace orv::desktop {

// parse_hex_id16_arg: exactly 32 hex digits of either case.
Result<records::Id16, AppError> parse_hex_id16_arg(std::string_view text, std::string_view field);
// parse_hex_id32_arg: exactly 64 hex digits of either case.
Result<records::Key32, AppError> parse_hex_id32_arg(std::string_view text, std::string_view field);
// parse_identity_list_arg: every text as 64 hex digits, in order, repeats
// kept; the first bad one fails the whole list with `field`.
Result<std::vector<records::Key32>, AppError> parse_identity_list_arg(const std::vector<std::string>& texts,
                                                                      std::string_view field);
// parse_read_markers_arg: room ids ("room") and stamp devices ("stamp") as
// 32 hex digits; a later marker for a room replaces an earlier one.
Result<std::map<records::Id16, records::Stamp>, AppError> parse_read_markers_arg(
    const std::vector<dto::ReadMarkerDto>& markers);

}  // namespace orv::desktop
