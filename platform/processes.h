// The action's process: starting a command line, waiting for it, and ending as it ended.
//
// Abstract so it can be faked in tests; each system's processes_*.cc has the real one.
#pragma once

#include <string>

namespace quorvin {

// Why a command line could not be started; kLost: it started, but how it ended cannot be
// told (the wait for it failed).
enum class StartResult { kRan, kNoMemory, kTooLong, kOther, kLost };

// How a command that ran ended.
struct CommandEnd {
  int exit_status = 0;  // its exit code, or 128 + the signal that ended it
  std::string signal;   // the name of that signal without "SIG" ("INT"); empty for an exit
  // A signal for this process that came while the command ran and was passed on to it
  // ("TERM"): the run is to end by it once its work is done. Empty for none.
  std::string passed_on;
};

class Processes {
 public:
  // Runs one command line through the command processor and waits for it. When it ran,
  // `end` tells how. When it cannot be started, or its end cannot be told, `reason` names
  // the processor and gives the system's reason.
  virtual StartResult run_command_line(const std::string& command_line, CommandEnd& end,
                                       std::string& reason) = 0;
  // Ends this process by the signal `name` (as CommandEnd names it) with the signal's
  // default action, as a shell ends when its child was interrupted, so that the caller
  // stops too. Returns only where the process cannot be ended so (no such signal here).
  // The caller flushes its output first.
  virtual void end_by_signal(const std::string& name) = 0;
  // What an exit status of the command processor itself usually means ("the command was
  // not found"), or nullptr for a status that is the command's own.
  virtual const char* processor_status_meaning(int exit_status) const = 0;

  // This process's id, and whether a process of a given id is alive on this host.
  virtual long long process_id() = 0;
  virtual bool process_alive(long long id) = 0;

 protected:
  // Never owned through the seam: each system's objects live as long as the process.
  ~Processes() = default;
};

}  // namespace quorvin
