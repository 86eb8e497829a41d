#include "desktop/shell/paths.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orv::desktop {
namespace {

TEST(ConfigPaths, Table) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* why;
    Env env;
    std::string want;  // "config | engine", or the error
  };
  const Case cases[] = {
      {"both XDG folders", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
       "/c/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      {"the home defaults", {{"HOME", "/home/u"}},
       "/home/u/.config/app.orvane.desktop/config.json | /home/u/.local/share/app.orvane.desktop/engine"},
      {"empty counts as unset", {{"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /h/.local/share/app.orvane.desktop/engine"},
      {"a trailing slash", {{"XDG_CONFIG_HOME", "/c/"}, {"XDG_DATA_HOME", "/d//"}},
       "/c/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      // A relative value is invalid and ignored, so the home folder's
      // default stands in.
      {"a relative config base", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /d/app.orvane.desktop/engine"},
      {"a relative data base", {{"XDG_DATA_HOME", "./d"}, {"HOME", "/h"}},
       "/h/.config/app.orvane.desktop/config.json | /h/.local/share/app.orvane.desktop/engine"},
      {"a relative base and no home to fall back to", {{"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", "/d"}},
       "unknown path"},
      {"no home and no XDG folders", {}, "unknown path"},
      {"a relative home", {{"HOME", "h"}}, "unknown path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto got = config_paths([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    const std::string text = got ? got.value().config_file + " | " + got.value().engine_dir : got.error();
    EXPECT_EQ(text, c.want);
  }
}

}  // namespace
}  // namespace orv::desktop
