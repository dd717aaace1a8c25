// The real POSIX seams in one object, for the tests that drive a whole run on the real
// system with one step changed: a test overrides that step and hands the bundle to the run.
#pragma once

#include <errno.h>
#include <sys/file.h>

#include "platform/host_posix.h"
#include "tests/lock_rules.h"
#include "tests/seam_bundle.h"

namespace quorvin {

class PosixBundle : public SeamBundle<PosixConsole, PosixFiles, PosixLocks, PosixProcesses,
                                      PosixClock, PosixEnvironment, PosixHttpDoor> {
 protected:
  // Each lock under the rules the tests run under (QUORVIN_TEST_LOCKS), as the binary's
  // are with the shim preloaded.
  int lock_handle(int fd) override {
    return flock_under_rules(fd, LOCK_EX | LOCK_NB,
                             [this](int handle, int) { return PosixLocks::lock_handle(handle); });
  }
};

}  // namespace quorvin
