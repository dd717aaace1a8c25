// One run: from the arguments to the exit status.
#pragma once

#include <span>
#include <string>

#include "cli/command_line.h"

namespace quorvin {

// Runs the whole sequence for `args` (without the program name) and gives the exit status.
int run_quorvin(Platform& os, std::span<const char* const> args);

// Announces and starts the action; true when it ran, whatever its own result, which is
// `exit_status`. When it could not be started, says so with the system's reason.
bool run_action(Session& session, const RunSettings& settings, const std::string& action_text,
                int& exit_status);

// Asks before a due run, counting down from `prompt_seconds`. Ends the run with 1 when
// the answer is neither y nor Enter.
Outcome confirm_action(Session& session, const std::string& action_text,
                       std::int32_t prompt_seconds);

}  // namespace quorvin
