#include "platform/common_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/signals_posix.h"

namespace quorvin {
namespace {

WriteFunction write_function = ::write;
bool standard_streams_open = false;

}  // namespace

std::string reason_of(int error) { return std::strerror(error); }

std::int64_t steady_us() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock is always there
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void set_write_function(WriteFunction write) {
  write_function = write != nullptr ? write : ::write;
}

bool write_fd(int fd, std::string_view data) {
  ignore_write_signals();
  while (!data.empty()) {
    const ssize_t written = write_function(fd, data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    // Nothing written and no error would loop for ever: a failure like any other.
    if (written == 0) errno = ENOSPC;
    if (written <= 0) return false;
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void open_closed_standard_streams() {
  if (standard_streams_open) return;
  standard_streams_open = true;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDWR);
      // No /dev/null leaves the stream closed, as it was: nothing better can be done.
      if (null >= 0 && null != fd) ::close(null);
    }
  }
}

}  // namespace quorvin
