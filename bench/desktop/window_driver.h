// window_driver: runs one of the window benchmarks' node drivers under a
// session bus and a virtual display against the build's test relay, and
// hands back what it printed. The program, relay and node the driver uses
// come from the including benchmark's compile definitions
// (bench/desktop/CMakeLists.txt).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orv::bench {

// shell_quoted: `s` as one word for /bin/sh.
inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// window_driver_command: `script` under a session bus and a virtual
// display, in a network of its own where this user may make one, so that
// its relay can take the build's port beside a test run's.
inline std::string window_driver_command(const std::string& script) {
  const std::string own_network = shell_quoted(ORVANE_OWN_NETWORK_SCRIPT);
  const std::string driver = "dbus-run-session -- xvfb-run -a -s '-screen 0 1600x1000x24' " +
                             shell_quoted(ORVANE_NODE) + " " + shell_quoted(script);
  return "if unshare -n " + own_network + " true 2>/dev/null; then exec unshare -n " + own_network + " " + driver +
         "; else exec " + driver + "; fi";
}

// run_window_driver runs `script` and returns its output in `text`; false
// when it could not start or exited with a failure, whose output then goes
// to stderr.
inline bool run_window_driver(const std::string& script, std::string& text) {
  setenv("ORVANE_BINARY", ORVANE_WINDOW_BINARY, 1);
  setenv("ORVANE_RELAY_BINARY", ORVANE_RELAY_BINARY, 1);
  setenv("ORVANE_DEV_RELAY_KEY", ORVANE_DEV_RELAY_KEY, 1);
  setenv("ORVANE_DEV_RELAY_PORT", ORVANE_DEV_RELAY_PORT, 1);
  FILE* out = popen(window_driver_command(script).c_str(), "r");
  if (out == nullptr) return false;
  text.clear();
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  const int status = pclose(out);
  if (status != 0) std::fwrite(text.data(), 1, text.size(), stderr);
  return status == 0;
}

}  // namespace orv::bench
