// orvane-bindgen writes the page bindings: to the file named by its one
// argument, or to standard output. It exits 1, writing nothing, when the
// records cannot be described (two records of one name, for instance).
#include <cstdio>
#include <fstream>
#include <iostream>

#include "desktop/bindgen/bindings.h"

int main(int argc, char** argv) {
  auto text = orv::desktop::bindgen::page_bindings();
  if (!text.has_value()) {
    std::cerr << "orvane-bindgen: " << text.error().message << "\n";
    return 1;
  }
  if (argc < 2) {
    std::cout << *text;
    return std::cout.good() ? 0 : 1;
  }
  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << *text;
    out.close();
    if (!out) {
      std::cerr << "orvane-bindgen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "orvane-bindgen: cannot replace " << path << "\n";
    return 1;
  }
  return 0;
}
