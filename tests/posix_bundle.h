// The real POSIX seams in one object, for the tests that drive a whole run on the real
// system with one step changed: a test overrides that step and hands the bundle to the run.
#pragma once

#include "platform/host_posix.h"
#include "tests/seam_bundle.h"

namespace quorvin {

using PosixBundle = SeamBundle<PosixConsole, PosixFiles, PosixLocks, PosixProcesses, PosixClock,
                               PosixEnvironment, PosixHttpDoor>;

}  // namespace quorvin
