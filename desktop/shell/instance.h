// One running program per profile.
//
// Two programs over one data folder would run two engines over one vault:
// two sync loops acknowledging one mailbox, and ratchet and group states
// that fork, so messages are lost or cannot be read. The first program
// takes an exclusive lock on a file in the application's data folder and
// holds it until it exits; a later one finds it taken and hands over to
// the first instead of starting.
//
// Thread contract: claim_instance and await_instance may run on any thread;
// an InstanceLock is a plain value owned by one thread at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/base/result.h"

namespace orv::desktop {

// The lock file's name in the application's data folder.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

// kInstanceFdVariable names the variable through which a program started
// by this one (the restart after an update) receives the lock's open file:
// the lock passes to it without a moment in which a second launch could
// take it, or in which the restarted program would find it still held.
inline constexpr const char* kInstanceFdVariable = "ORVANE_INSTANCE_FD";

// InstanceLock holds the profile's lock while it lives; moving it moves the
// lock.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(InstanceLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& o) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // fd is the lock's open file, for handing it to a program this one
  // starts; it stays owned here.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// claim_instance takes the lock on `app_dir`/instance.lock, making the
// folder (0700) and the file (0600) when they are missing. It answers the
// lock, or nullopt when another process holds it. An open file named by
// $ORVANE_INSTANCE_FD that is this very lock file, already locked, is
// adopted instead; the variable is removed either way. An error is a
// folder or file that cannot be made or opened: the caller decides whether
// to go on without the guard.
Result<std::optional<InstanceLock>, std::string> claim_instance(const std::string& app_dir);

// await_instance waits up to `bound` for the lock on `app_dir`/instance.lock
// (which claim_instance has made), for a launch that found it held by a
// program that did not answer: one that is ending still holds the lock
// until its last work is done. It answers the lock once taken, or nullopt
// when the bound passed first; an error is a file that cannot be opened or
// locked. The wait is a blocking lock on a thread of its own, so it ends
// the moment the holder lets go; once the bound has passed, that thread
// lets go of whatever it still takes.
Result<std::optional<InstanceLock>, std::string> await_instance(const std::string& app_dir,
                                                                std::chrono::milliseconds bound);

// instance_bus_name: the session-bus name by which a later launch finds the
// program that holds `app_dir`'s lock. It is made from the lock file's
// device and inode, the identity the lock itself follows, so that every
// spelling of one folder (a doubled "/", a symbolic link on the way) names
// the same program. The error is a lock file that cannot be looked at (it
// is made by claim_instance).
Result<std::string, std::string> instance_bus_name(const std::string& app_dir);

}  // namespace orv::desktop
