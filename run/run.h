// One run: from the arguments to the exit status.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/command_line.h"

namespace quorvin {

// Runs the whole sequence for `args` (without the program name) and gives the exit status.
// `typed`, where the system has it: the rest of the command line from each argument on, as
// typed (see parse_command_line).
int run_quorvin(Platform& os, std::span<const char* const> args,
                std::span<const std::string_view> typed = {});

// Announces and starts the action; true when it ran, whatever its own result, which is
// `exit_status`. When it could not be started, says so with the system's reason.
bool run_action(Session& session, const RunSettings& settings, const std::string& action_text,
                int& exit_status);

// Asks before a due run, counting down from `prompt_seconds`. Ends the run with 1 when
// the answer is neither y nor Enter.
Outcome confirm_action(Session& session, const std::string& action_text,
                       std::int32_t prompt_seconds);

}  // namespace quorvin
