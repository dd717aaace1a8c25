// The command line: options, one @do_interval, one #first_time and the do_action words.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/session.h"
#include "base/settings.h"

namespace quorvin {

// Reads `args` (without the program name) into `settings` and `action_text`, the command
// line for the command processor followed by one blank. Ends the run with 0 after the usage
// text, the help or the version, 255 after an error.
//
// Where the system hands the program its command line as one text, `typed` holds for each
// argument the rest of that line from it on, as typed, and the action is that text from its
// first word: the processor reads what the user wrote. Without it the action is for
// /bin/sh: one word is a command line of its own and is taken as it is; of several words,
// each that the shell would not read back as that same word is quoted.
Outcome parse_command_line(Session& session, std::span<const char* const> args,
                           RunSettings& settings, std::string& action_text,
                           std::span<const std::string_view> typed = {});

}  // namespace quorvin
