/*
 * Runs the action through the session's processes and turns the outcome into messages: true means
 * the command ran and `end` tells how it ended, whatever its status, while false means that it
 * failed to run or that its end was lost.
 */
#include "base/text.h"
#include "run/run.h"

namespace quorvin {

bool run_action(Session& session, const RunSettings& settings, const std::string& action_text,
                CommandEnd& end) {
  Console& console = session.os.console;
  if (settings.silent_flag <= 0)
    console.write_out(format("Running command: %s\n", action_text.c_str()));
  // The system's own lines come before the action's output, wherever both go.
  console.flush();
  // Each case that breaks out of the switch sets this; kRan and kLost return first, so the write
  // below never gets null.
  const char* reason = nullptr;
  std::string system_reason;
  switch (session.os.processes.run_command_line(action_text, end, system_reason)) {
    case StartResult::kRan:
      if (const char* meaning = session.os.processes.processor_status_meaning(end.exit_status);
          meaning != nullptr && end.signal.empty()) {
        console.write_err(
            format("Warning: The action ended with status %d, which usually means %s\n",
                   end.exit_status, meaning));
      }
      return true;
    case StartResult::kNoMemory:
      reason = " - insufficient memory available\n";
      break;
    case StartResult::kTooLong:
      reason = " - argument list exceeds 128 bytes\n";
      break;
    case StartResult::kOther:
      reason = " - system error of some form\n";
      break;
    // The command may have run, so this is not reported as a failed execution.
    case StartResult::kLost:
      console.write_err(
          format("Error: How the command %s ended cannot be told\n", action_text.c_str()));
      console.write_err(system_reason + "\n");
      return false;
  }
  console.write_err(format("Execution of command: %s failed", action_text.c_str()));
  console.write_err(reason);
  if (!system_reason.empty()) console.write_err(system_reason + "\n");
  return false;
}

}  // namespace quorvin
