// Preloaded into the binary under test: flock under the rules that QUORVIN_TEST_LOCKS names
// in its environment (as on NFS, or no lock at all), then the real call.
#include <dlfcn.h>

#include "tests/lock_rules.h"

extern "C" int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const Flock real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  if (const int refused = quorvin::lock_refused(fd, operation)) {
    errno = refused;
    return -1;
  }
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return real(fd, operation);
}
