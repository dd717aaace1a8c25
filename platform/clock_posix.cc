/*
 * Reads wall time in whole seconds, and measures and waits in milliseconds.
 */
#include <errno.h>
#include <time.h>

#include "platform/host_posix.h"

namespace quorvin {

std::time_t PosixClock::now() { return ::time(nullptr); }

std::int64_t PosixClock::steady_ms() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);  // the monotonic clock is always there
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void PosixClock::sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  // An interrupted nanosleep puts the time left into `pause`, so the loop sleeps only the
  // remainder.
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace quorvin
