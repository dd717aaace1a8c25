// The real Windows seams in one object, for the tests that drive a whole run on the real
// system with one step changed: a test overrides that step and hands the bundle to the run.
#pragma once

#include "platform/host_windows.h"
#include "tests/seam_bundle.h"

namespace quorvin {

using WindowsBundle = SeamBundle<WindowsConsole, WindowsFiles, WindowsLocks, WindowsProcesses,
                                 WindowsClock, WindowsEnvironment, WindowsHttpDoor>;

}  // namespace quorvin
