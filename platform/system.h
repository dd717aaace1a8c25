// The operating system, one concept per seam: what the program entries hand to a run.
//
// Each concept is abstract so it can be faked in tests; each system has its own files of
// the real ones (console_posix.cc beside console_windows.cc, and so on). Nothing outside
// platform/ makes a system call.
#pragma once

#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/locks.h"
#include "platform/processes.h"

namespace quorvin {

struct System {
  Console& console;
  Files& files;
  Locks& locks;
  Processes& processes;
  Clock& clock;
  Environment& environment;
  HttpDoor& http;
};

// The real seams of one system, made together where the program makes its system.
template <typename ConsoleSeam, typename FilesSeam, typename LocksSeam, typename ProcessesSeam,
          typename ClockSeam, typename EnvironmentSeam, typename HttpSeam>
struct HostSeams {
  ConsoleSeam console;
  FilesSeam files;
  LocksSeam locks;
  ProcessesSeam processes;
  ClockSeam clock;
  EnvironmentSeam environment;
  HttpSeam http;

  System system() { return {console, files, locks, processes, clock, environment, http}; }
};

// The system this build runs on, made on first use; each operating system's files define
// it.
System host_system();

// The command line as the system handed it to this process, in UTF-8, where the system
// hands it over as one text (Windows); empty where it hands the program its words.
std::string typed_command_line();

}  // namespace quorvin
