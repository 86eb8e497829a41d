// Helpers for the tests that read the published MLS vectors.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/base/bytes.h"
#include "testing/testdata.h"

namespace orv::mls::testing {

// hx decodes a hex string field of a vector.
inline Bytes hx(const nlohmann::json& j) { return orv::testing::unhex(j.get<std::string>()); }
// str reads a string field.
inline std::string str(const nlohmann::json& j) { return j.get<std::string>(); }

}  // namespace orv::mls::testing
