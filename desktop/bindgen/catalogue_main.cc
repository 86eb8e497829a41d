// orvane-command-catalogue writes the host's command table as JSON (see
// command_catalogue_json) to the file named by its one argument, through a
// temporary sibling and a rename, so a reader never sees half a file. The
// page's unit tests compare their own command table with it. It exits 1,
// writing nothing, when the catalogue cannot be described or the file
// cannot be written.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "desktop/bindgen/bindings.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvane-command-catalogue <out.json>\n";
    return 1;
  }
  auto text = orv::desktop::bindgen::command_catalogue_json();
  if (!text.has_value()) {
    std::cerr << "orvane-command-catalogue: " << text.error().message << "\n";
    return 1;
  }
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
      std::cerr << "orvane-command-catalogue: cannot write " << tmp << "\n";
      std::remove(tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "orvane-command-catalogue: cannot replace " << path << "\n";
    std::remove(tmp.c_str());
    return 1;
  }
  return 0;
}
