// One run: from the arguments to the exit status.
#pragma once

#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "schedule/interval_table.h"

namespace quorvin {

// Runs the whole sequence for `args` (without the program name) and gives the exit status.
// `typed`, where the system has it: the rest of the command line from each argument on, as
// typed (see parse_command_line).
int run_quorvin(const System& os, std::span<const char* const> args,
                std::span<const std::string_view> typed = {});

// The local time of `t`: every reading of the local time goes through here, except the
// list's reading of a file's time, which may lie past any calendar.
std::tm local_time_of(Session& session, std::time_t t);

// The time a call goes by before it looks at its control file: `schedule_time` (the local
// time of now) truncated to the interval's unit and, when a first time was given, that
// time, which becomes `next_run` (else it stays now).
void start_schedule(Session& session, const RunSettings& settings, const IntervalRow& row,
                    std::tm& schedule_time, std::time_t& next_run);

// Then the time the control file's `content` records, unless the call resets the file or
// none was read. Ends with 255 when the file belongs to another interval or action.
Outcome take_recorded_time(Session& session, const RunSettings& settings, const Interval& interval,
                           const std::string& action_text, const std::string& control_file_name,
                           ReadResult read, const std::string& content, std::tm& schedule_time,
                           std::time_t& next_run);

// --next: whether this call would run now, and the run times that follow, worked out as
// runs at each of them would: with option r the first as a reset run, the later ones as
// plain runs from the record the earlier run wrote. Nothing is written and no lock is
// taken. 0 when due, 1 when not, 255 for the errors of a run.
int show_next_runs(Session& session, const RunSettings& settings, const std::string& action_text);

// --list: a row for every file in the state directory and every file named with /i, an
// etcd record's own or, for an etcd name ending in "/", one for each record under that
// prefix; nothing is written. 0, or 255 when the state directory cannot be read.
int list_control_files(Session& session, const RunSettings& settings);

// Announces and starts the action; true when it ran, whatever its own result, which `end`
// tells. When it could not be started, or how it ended cannot be told, says so with the
// system's reason; when the command processor's own status says the command could not be
// run, says that.
bool run_action(Session& session, const RunSettings& settings, const std::string& action_text,
                CommandEnd& end);

// Asks before a due run, counting down from `prompt_seconds`. Ends the run with 1 when
// the answer is neither y nor Enter.
Outcome confirm_action(Session& session, const std::string& action_text,
                       std::int32_t prompt_seconds);

}  // namespace quorvin
