#include "desktop/shell/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stop_token>
#include <thread>

#include "core/concurrency/deadline.h"
#include "core/concurrency/mutex.h"

namespace orv::desktop {

namespace {

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// make_dirs makes `dir` and its missing parents, each 0700: the data
// folders hold nobody else's business.
Result<void, std::string> make_dirs(const std::string& dir) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Err(errno_text("cannot make " + part));
    }
  }
  return Ok();
}

bool same_file(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// adopted answers the handed-over lock when the variable names an open
// file that is `path` and whose lock this process now holds. flock on the
// open file that already holds the lock succeeds at once; on any other it
// fails, as it would for a stranger's descriptor.
std::optional<InstanceLock> adopted(const std::string& path) {
  const char* named = std::getenv(kInstanceFdVariable);
  if (named == nullptr) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(named, &end, 10);
  const bool number = errno == 0 && end != named && *end == '\0' && fd >= 0 && fd <= INT32_MAX;
  ::unsetenv(kInstanceFdVariable);
  if (!number) return std::nullopt;
  const int f = static_cast<int>(fd);
  if (::fcntl(f, F_GETFD) < 0 || !same_file(f, path) || ::flock(f, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  (void)::fcntl(f, F_SETFD, FD_CLOEXEC);
  return InstanceLock(f);
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Result<std::optional<InstanceLock>, std::string> claim_instance(const std::string& app_dir) {
  ORV_TRY(make_dirs(app_dir));
  const std::string path = app_dir + "/" + std::string(kInstanceLockName);
  if (auto handed = adopted(path)) return std::optional<InstanceLock>(std::move(*handed));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(errno_text("cannot open " + path));
  InstanceLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(std::move(lock));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return Err(errno_text("cannot lock " + path));
  }
}

namespace {

// LockWait: one blocking lock taken on a thread of its own, and whether the
// caller still waits for it. Shared by the caller and that thread; the
// last of them to go frees it.
struct LockWait {
  explicit LockWait(int f) : fd(f) {}
  const int fd;
  conc::Mutex mu;
  std::condition_variable_any cv;
  bool done ORV_GUARDED_BY(mu) = false;
  int error ORV_GUARDED_BY(mu) = 0;
  bool abandoned ORV_GUARDED_BY(mu) = false;
};

}  // namespace

Result<std::optional<InstanceLock>, std::string> await_instance(const std::string& app_dir,
                                                                std::chrono::milliseconds bound) {
  const std::string path = app_dir + "/" + std::string(kInstanceLockName);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Err(errno_text("cannot open " + path));
  auto wait = std::make_shared<LockWait>(fd);
  std::thread([wait] {
    int error = 0;
    while (::flock(wait->fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    conc::MutexLock l(wait->mu);
    if (wait->abandoned) {
      // Nobody takes it any more: a lock won now goes at once.
      ::close(wait->fd);
      return;
    }
    wait->done = true;
    wait->error = error;
    wait->cv.notify_all();
  }).detach();
  conc::MutexLock l(wait->mu);
  if (!conc::wait_until(wait->cv, wait->mu, {}, conc::deadline_after(bound),
                        [&]() ORV_NO_THREAD_SAFETY_ANALYSIS { return wait->done; })) {
    wait->abandoned = true;
    return std::optional<InstanceLock>();
  }
  if (wait->error != 0) {
    errno = wait->error;
    const std::string text = errno_text("cannot lock " + path);
    ::close(fd);
    return Err(text);
  }
  return std::optional<InstanceLock>(InstanceLock(fd));
}

Result<std::string, std::string> instance_bus_name(const std::string& app_dir) {
  const std::string path = app_dir + "/" + std::string(kInstanceLockName);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(errno_text("cannot look at " + path));
  // FNV-1a over the device and inode numbers: stable across builds and
  // runs, so every launch on one lock file finds the same name. An element
  // of a bus name cannot start with a digit, hence the letter.
  uint64_t h = 14695981039346656037ull;
  for (const uint64_t part : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}) {
    for (int shift = 0; shift < 64; shift += 8) {
      h ^= (part >> shift) & 0xff;
      h *= 1099511628211ull;
    }
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "app.orvane.desktop.profile_";
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(h >> shift) & 15];
  return name;
}

}  // namespace orv::desktop
