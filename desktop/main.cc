// Orvane's process entry.
#include <cstdio>
#include <cstring>

#include "desktop/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvane %s\n", ORVANE_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "Orvane could not start: the desktop window is not part of this build yet\n");
  return 1;
}
