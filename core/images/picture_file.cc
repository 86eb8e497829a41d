#include "core/images/picture_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orv::images {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

ImageResult<Bytes> read_picture_file(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK makes the open of a pipe return at once instead of waiting
  // for a writer; O_NOCTTY keeps a terminal device from becoming ours. The
  // type check below refuses both before any read.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (raw < 0 && errno == EINTR);
  Fd fd(raw);
  if (!fd.valid()) return Err(ImageError::io(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Err(ImageError::io(errno));
  if (S_ISDIR(st.st_mode)) return Err(ImageError::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err(ImageError::of(ImageErrorKind::kNotRegularFile));
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Err(ImageError::of(ImageErrorKind::kFileTooLarge));
  }
  // One byte past the limit tells a file that grew since fstat from one that
  // is exactly at the limit.
  const size_t limit = max_bytes == SIZE_MAX ? SIZE_MAX : max_bytes + 1;
  Bytes out(std::min<size_t>(static_cast<size_t>(st.st_size) + 1, limit));
  size_t have = 0;
  while (have < limit) {
    if (have == out.size()) out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(ImageError::io(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > max_bytes) return Err(ImageError::of(ImageErrorKind::kFileTooLarge));
  out.resize(have);
  return out;
}

}  // namespace orv::images
