// The real POSIX seams in one object, for the tests that drive a whole run on the real
// system with one step changed: a test overrides that step and hands the bundle to the run.
#pragma once

#include "platform/host_posix.h"

namespace quorvin {

class PosixBundle : public PosixConsole,
                    public PosixFiles,
                    public PosixLocks,
                    public PosixProcesses,
                    public PosixClock,
                    public PosixEnvironment,
                    public PosixHttpDoor {
 public:
  System system() { return {*this, *this, *this, *this, *this, *this, *this}; }
  operator System() { return system(); }  // NOLINT: the bundle stands for the whole system
};

}  // namespace quorvin
