// Preloaded into the binary under test: every fsync and fdatasync appends the name of the
// file or directory it was given to the file named by QUORVIN_TEST_SYNC_LOG, then does
// the real call, so that a test sees what a run made durable.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

void note(const char* call, int fd) {
  const char* log = getenv("QUORVIN_TEST_SYNC_LOG");
  if (log == nullptr) return;
  char link[64];
  char name[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, name, sizeof name - 1);
  if (length < 0) return;
  char line[4200];
  const int size = snprintf(line, sizeof line, "%s %.*s\n", call, static_cast<int>(length), name);
  const int out = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  if (size > 0 && write(out, line, static_cast<size_t>(size)) < 0) {
    // Nothing to do: the test then misses the line and fails.
  }
  close(out);
}

template <typename Call>
Call real(const char* name) {
  return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  note("fsync", fd);
  static const auto next = real<int (*)(int)>("fsync");
  return next(fd);
}

extern "C" int fdatasync(int fd) {
  note("fdatasync", fd);
  static const auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}
