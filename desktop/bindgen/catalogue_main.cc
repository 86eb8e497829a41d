// orvane-command-catalogue writes the host's command table as JSON (see
// command_catalogue_json) to the file named by its first argument, and the
// host's limits the page applies (see host_limits_json) to the file named
// by its second, each through a temporary sibling and a rename, so a reader
// never sees half a file. The page's unit tests compare their own command
// table and limits with them. It exits 1 when the catalogue cannot be
// described or a file cannot be written; the catalogue is written first.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop/bindgen/bindings.h"

namespace {

// write_whole replaces the file at `path` with `text`, or reports why it
// could not and leaves no temporary behind.
bool write_whole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
      std::cerr << "orvane-command-catalogue: cannot write " << tmp << "\n";
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "orvane-command-catalogue: cannot replace " << path << "\n";
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvane-command-catalogue <commands.json> <limits.json>\n";
    return 1;
  }
  auto text = orv::desktop::bindgen::command_catalogue_json();
  if (!text.has_value()) {
    std::cerr << "orvane-command-catalogue: " << text.error().message << "\n";
    return 1;
  }
  if (!write_whole(argv[1], *text)) return 1;
  if (!write_whole(argv[2], orv::desktop::bindgen::host_limits_json())) return 1;
  return 0;
}
