/*
 * Records how the running process was launched and later spawns a program from that record.
 * read_startup_info takes the path and arguments from /proc; the StartupInfo it returns can be
 * passed to restart, which runs the optional lock, calls start_program and then ends this process.
 * A failed step comes back as an error text.
 */
#include "desktop/updater/restart.h"

#include <limits.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

extern char** environ;

namespace orv::desktop::updater {

Result<StartupInfo, std::string> read_startup_info() {
  StartupInfo info;
  char path[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", path, PATH_MAX);
  if (n <= 0) return Err(std::string("the program's path cannot be read: ") + std::strerror(errno));
  // readlink writes no terminating NUL, so the length has to come from n.
  info.program.assign(path, static_cast<size_t>(n));
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  if (!cmdline) return Err(std::string("the program's arguments cannot be read"));
  const std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  size_t start = 0;
  // Each argument ends in a NUL: "a\0\0b\0" gives "a", "" and "b", so empty arguments survive. A
  // last piece without a NUL runs to the end.
  while (start < all.size()) {
    size_t nul = all.find('\0', start);
    if (nul == std::string::npos) nul = all.size();
    info.args.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  if (info.args.empty()) info.args.push_back(info.program);
  return info;
}

Result<pid_t, std::string> start_program(const StartupInfo& info) {
  std::vector<char*> argv;
  for (const std::string& a : info.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(info.program.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (info.handed_fd < 0) {
    const int err = ::posix_spawn(&pid, info.program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (err != 0) return Err("the updated program could not be started: " + std::string(std::strerror(err)));
    return pid;
  }
  const std::string prefix = info.handed_fd_variable + "=";
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    // The prefix includes the '=', so for a variable FOO an inherited FOO=3 is dropped while
    // FOOBAR=3 stays. The child then sees just the value added below.
    if (std::string_view(*e).substr(0, prefix.size()) != prefix) vars.emplace_back(*e);
  }
  vars.push_back(prefix + std::to_string(info.handed_fd));
  // Pointers are taken once vars is complete, since further growth could move the strings.
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // A dup2 onto itself clears close-on-exec for the started program only.
  int err = ::posix_spawn_file_actions_adddup2(&actions, info.handed_fd, info.handed_fd);
  if (err == 0) err = ::posix_spawn(&pid, info.program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Err("the updated program could not be started: " + std::string(std::strerror(err)));
  return pid;
}

Result<void, std::string> restart(const StartupInfo& info, const RestartSeams& seams) {
  if (seams.lock) seams.lock();
  // A failed start returns here, before either way of exiting, though the lock has already run.
  const pid_t pid = ORV_TRY(start_program(info));
  if (seams.exit) {
    seams.exit(0, pid);
  } else {
    // _exit skips stdio flushing, so buffered output is written out first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  return Ok();
}

}  // namespace orv::desktop::updater
