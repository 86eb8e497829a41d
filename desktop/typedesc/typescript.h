// The TypeScript emitter: turns a type collection into the page's bindings.
//
// Each described record becomes one `export type`, in ascending order of
// its type identifier, with its doc texts as JSDoc comments ("*/" inside a
// text is escaped). Members take their camelCase JSON names; a nullable
// member is `T | null` and always present; unsigned integers are `number`;
// lists are `T[]`; a box is its element; an enumeration without fields is a
// union of string literals, one with fields a union of objects
// discriminated by the tag member. The collection's own generic
// descriptions (list, box, result, channel) carry no shape and are not
// emitted.
//
// Two described records of one name cannot both be exported: that is an
// error, and the generator stops.
#pragma once

#include <string>

#include "desktop/typedesc/typedesc.h"

namespace orv::desktop::typedesc {

DescribeResult<std::string> emit_typescript(const TypeCollection& c);

// typescript_type is how a type is written in the bindings: a record by
// its name, lists as `T[]`, nullable values as `T | null`.
DescribeResult<std::string> typescript_type(const TypeCollection& c, const DataType& t);

// append_jsdoc writes a doc text as a JSDoc block at `indent`; nothing for
// an empty text.
void append_jsdoc(std::string& out, std::string_view doc, std::string_view indent);

}  // namespace orv::desktop::typedesc
