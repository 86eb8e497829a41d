#include "desktop/updater/install.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::desktop::updater {

namespace {

struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

std::string failed(const std::string& why) { return "the update could not be installed: " + why; }

// copy_checked writes `package` into `out`, hashing what it reads.
Result<void, std::string> copy_checked(fs::File& out, const std::string& package, const Prehash& expected,
                                       uint64_t max_bytes) {
  Fd in(::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (in.fd < 0) return Err(failed(std::string("the downloaded package cannot be read: ") + std::strerror(errno)));
  Hasher hasher;
  uint64_t total = 0;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(failed(std::string("the downloaded package cannot be read: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return Err(failed("the downloaded package has grown"));
    const ByteView chunk(buf, static_cast<size_t>(n));
    hasher.update(chunk);
    auto wrote = out.write_all(chunk);
    if (!wrote) return Err(failed(wrote.error().to_string()));
  }
  const Prehash got = hasher.finish();
  if (sodium_memcmp(got.data(), expected.data(), got.size()) != 0) {
    return Err(failed("the downloaded package changed after its signature was checked"));
  }
  return Ok();
}

}  // namespace

Result<void, std::string> install_program(fs::FileSystem& files, const std::string& package, const Prehash& expected,
                                          uint64_t max_bytes, const std::string& program) {
  const std::string tmp = fs::temp_path_for(program);
  // A temporary left by an interrupted install is cleared first; the
  // exclusive create below then refuses anything that appears meanwhile.
  if (auto removed = files.remove(tmp); !removed && !removed.error().not_found()) {
    return Err(failed(removed.error().to_string()));
  }
  auto opened = files.open_for_write(tmp, fs::OpenMode::kCreateNewExecutable);
  if (!opened) return Err(failed(opened.error().to_string()));
  std::unique_ptr<fs::File> out = std::move(opened).value();
  auto written = [&]() -> Result<void, std::string> {
    ORV_TRY(copy_checked(*out, package, expected, max_bytes));
    if (auto s = out->sync(); !s) return Err(failed(s.error().to_string()));
    if (auto c = out->close(); !c) return Err(failed(c.error().to_string()));
    if (auto r = files.rename(tmp, program); !r) return Err(failed(r.error().to_string()));
    return Ok();
  }();
  if (!written) {
    out.reset();
    (void)files.remove(tmp);
    return written;
  }
  // The new program is in place; a failed folder sync only leaves its
  // durability across a power loss in doubt, which nothing here can mend.
  (void)files.sync_dir(fs::parent_dir(program));
  return Ok();
}

}  // namespace orv::desktop::updater
