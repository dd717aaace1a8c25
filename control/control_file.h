// The control file: three lines that remember, for one interval and one action, when the
// action is next due.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/session.h"
#include "base/settings.h"
#include "control/record_store.h"

namespace quorvin {

// The longest control file name option i may give.
inline constexpr std::size_t kLongestControlFileName = 4090;

// The control file a run uses: the name option i gave, or the default name in the user's
// state directory. Ends the run with 255 when that directory cannot be used. Only a real
// run makes the directory.
Outcome choose_control_file_name(Session& session, const RunSettings& settings,
                                 std::string_view interval_text, std::string& name);

// Says why the state directory cannot be used; the run ends with 255.
int report_state_problem(Console& console, const StateDirectory& state);

// The entries of a control file's content, one at a time: each line without its line end
// (LF or CR LF; the last may have none) and its leading blanks, empty lines left out.
// False at the end.
bool next_entry(std::string_view& rest, std::string_view& entry);

// `state_directory` followed by the first eight characters of the interval text, folded
// to lower case with every character but a-z, 0-9, "-", "_" and "." made "_", and ".qvn".
std::string default_control_file_name(const std::string& state_directory,
                                      std::string_view interval_text);

// Whether `content` can be a record this tool wrote: empty, or with an "@" or "$" line
// before its first "#" line (a script's "#!/bin/sh" comes first in a script).
bool is_control_record(std::string_view content);

// Ends the run with 255, as the message says, when the record `seen` of `control_file_name`
// could not be read or is no control file's.
Outcome check_is_control_file(Console& console, const std::string& control_file_name,
                              const StoredRecord& seen);

// The action of the first "$" entry before the first "#" line of `content`, as a run
// compares it; empty when there is none.
std::string recorded_action(std::string_view content);

// The entries of a control file up to its "#" line, as a run reads them.
struct ControlEntries {
  std::optional<std::string_view> interval, action;  // the first "@" and "$", without it
  std::optional<std::string_view> time;              // the "#" line
  std::string_view clash;  // the first entry, whole, that a run refuses; empty for none
};

// Reads the entries of `content` as a run of `interval_text` and `action_text` compares
// them: the interval with A to Z folded, the action exactly unless the platform's commands
// ignore case. A job left out is the one its file's first entry of that kind names.
// Reading ends at the "#" line or at the first clash.
ControlEntries read_control_entries(const Environment& environment, std::string_view content,
                                    std::optional<std::string_view> interval_text,
                                    std::optional<std::string_view> action_text);

// Checks the "@" and "$" entries of the file's `content` against the run and reads its
// "#" line into schedule_time and next_run. The interval is compared with A to Z folded;
// the action exactly, unless the platform's commands ignore case. Ends the run with 255 on
// a conflict.
Outcome check_control_file(Session& session, const std::string& control_file_name,
                           std::string_view content, std::string_view interval_text,
                           const std::string& action_text, std::tm& schedule_time,
                           std::time_t& next_run);

// The three lines the file holds; `time_line` is the last, with its line end.
std::string control_file_record(std::string_view interval_text, const std::string& action_text,
                                std::string_view time_line);

}  // namespace quorvin
