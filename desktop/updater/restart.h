// Starting the program again after an update.
//
// After an install the program file at the start-up path is the new one,
// while /proc/self/exe names the replaced, deleted file; so the path and
// the arguments are read once, at start, and the restart starts whatever
// is at that path now.
//
// Thread contract: plain values and functions; restart may run on any
// thread and does not return when it succeeds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/result.h"

namespace orv::desktop::updater {

struct StartupInfo {
  std::string program;
  // args: the original arguments, the program's own name first.
  std::vector<std::string> args;
  // handed_fd, when not -1, is an open file the started program inherits
  // under the same number, which it finds in $<handed_fd_variable> (the
  // profile's instance lock, which must pass on without a gap).
  int handed_fd = -1;
  std::string handed_fd_variable;
  bool operator==(const StartupInfo&) const = default;
};

// read_startup_info reads /proc/self/exe and /proc/self/cmdline.
Result<StartupInfo, std::string> read_startup_info();

// start_program starts `info.program` with `info.args` and this process's
// environment (with the handed file's variable set), and answers the new
// process's id.
Result<pid_t, std::string> start_program(const StartupInfo& info);

// RestartSeams: what restart does around the start; tests replace `exit`.
struct RestartSeams {
  // lock stops the account's work and locks it; its errors are ignored.
  std::function<void()> lock;
  // exit ends this process with the code (by default at once, since the
  // account is already locked and other threads may still run).
  std::function<void(int code, pid_t started)> exit;
};

// restart locks, starts the program anew and ends this process with 0. A
// program that cannot be started is a failure and this process goes on.
Result<void, std::string> restart(const StartupInfo& info, const RestartSeams& seams);

}  // namespace orv::desktop::updater
