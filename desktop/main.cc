// Orvane's process entry.
#include <cstdio>
#include <cstring>

#include "desktop/shell/paths.h"
#include "desktop/version.h"
#include "desktop/webview/app.h"

int main(int argc, char** argv) {
  orv::desktop::RunOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("orvane %s\n", ORVANE_VERSION);
      return 0;
    }
#ifdef ORVANE_AUTOMATION
    if (std::strcmp(argv[i], "--automation") == 0) {
      options.automation = true;
      continue;
    }
#endif
  }
  // Before anything reads the cache variable: the web process's sandbox
  // binds the cache folder in read-write, which must be this program's own
  // and not every program's.
  if (auto confined = orv::desktop::confine_cache(); !confined.has_value()) {
    std::fprintf(stderr, "Orvane: %s\n", confined.error().c_str());
  }
  auto ran = orv::desktop::run(options);
  if (!ran.has_value()) {
    std::fprintf(stderr, "Orvane could not start: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
