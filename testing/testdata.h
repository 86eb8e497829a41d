// Helpers for tests that read the published vectors beside the project.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace orv::testing {

// testdata_path joins a path below the shared test-vector folder.
std::string testdata_path(std::string_view relative);
// read_file returns a file's bytes, or fails the calling test when missing.
std::string read_file(const std::string& path);
// read_json parses a vector file below the test-vector folder.
nlohmann::json read_json(std::string_view relative);
// unhex decodes hex text that a test trusts; bad hex fails the test.
Bytes unhex(std::string_view hex);

}  // namespace orv::testing
