/*
 * Reads the wall and monotonic clocks, and sleeps on through signals.
 */
#include <errno.h>
#include <time.h>

#include "platform/common_posix.h"
#include "platform/host_posix.h"

namespace quorvin {

std::time_t PosixClock::now() { return ::time(nullptr); }

std::int64_t PosixClock::steady_ms() { return steady_us() / 1000; }

void PosixClock::sleep_ms(int ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
  // Interrupted, nanosleep leaves the unslept time in `pause`, so a retry waits only the rest.
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace quorvin
