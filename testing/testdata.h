// Helpers for tests that read the published vectors in the repository's
// testdata/ folder (the CMake cache variable ORVANE_TESTDATA_DIR).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace orv::testing {

// testdata_dir is the vector folder this build was configured with.
std::string testdata_dir();
// testdata_path joins a path below the vector folder.
std::string testdata_path(std::string_view relative);
// read_file returns a file's bytes. A file that cannot be read fails the
// calling test with the file's name and ends it (by throwing, which the test
// framework reports as a failure), so a missing vector never passes as a run
// over zero cases.
std::string read_file(const std::string& path);
// read_json parses a vector file below the vector folder; a missing or
// unparsable file fails the calling test the same way, naming the file.
nlohmann::json read_json(std::string_view relative);
// unhex decodes hex text that a test trusts; bad hex fails the test.
Bytes unhex(std::string_view hex);

}  // namespace orv::testing
