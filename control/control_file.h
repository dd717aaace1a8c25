// The control file: three lines that remember, for one interval and one action, when the
// action is next due.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "cli/command_line.h"

namespace quorvin {

// The control file a run uses: the name option i gave, or the default name in the user's
// state directory. Ends the run with 255 when that directory cannot be used. Only a real
// run makes the directory.
Outcome choose_control_file_name(Session& session, const RunSettings& settings,
                                 std::string_view interval_text, std::string& name);

// Says why the state directory cannot be used; the run ends with 255.
int report_state_problem(Platform& os, const StateDirectory& state);

// The entries of a control file's content, one at a time: each line without its line end
// (LF or CR LF; the last may have none) and its leading blanks, empty lines left out.
// False at the end.
bool next_entry(std::string_view& rest, std::string_view& entry);

// `state_directory` followed by the first eight characters of the interval text, folded
// to lower case with every character but a-z, 0-9, "-", "_" and "." made "_", and ".qvn".
std::string default_control_file_name(const std::string& state_directory,
                                      std::string_view interval_text);

// The largest control file that is read; a larger one is no control file of ours.
inline constexpr std::size_t kLargestControlFile = 64 * 1024;

// Reads the file; kFailed gives the system's reason.
ReadResult read_control_file(Session& session, const std::string& control_file_name,
                             std::string& content, std::string& reason);

// Says that the file cannot be read, and why; the run ends with 255.
int report_unreadable(Session& session, const std::string& control_file_name,
                      const std::string& reason);

// Checks the "@" and "$" entries of the file's `content` against the run and reads its
// "#" line into schedule_time and next_run. Ends the run with 255 on a conflict.
Outcome check_control_file(Session& session, const std::string& control_file_name,
                           std::string_view content, std::string_view interval_text,
                           const std::string& action_text, std::tm& schedule_time,
                           std::time_t& next_run);

// The three lines the file holds.
std::string control_file_record(std::string_view interval_text, const std::string& action_text,
                                const std::tm& schedule_time);

// Replaces the file with the record, all or nothing, through `<name>.new`; the caller
// holds the lock. Ends the run with 255 when the record could not take the file's place.
// Once it has, a failure to make that survive a crash is only a warning.
Outcome write_control_file(Session& session, const std::string& control_file_name,
                           std::string_view interval_text, const std::string& action_text,
                           const std::tm& schedule_time);

// Holds the lock under which one run at a time decides on a control file and rewrites it:
// `<name>.lock`, waited for at most ten seconds.
class ControlFileLock {
 public:
  explicit ControlFileLock(Platform& os) : os_(os) {}
  ~ControlFileLock() { release(); }
  ControlFileLock(const ControlFileLock&) = delete;
  ControlFileLock& operator=(const ControlFileLock&) = delete;

  // Ends the run with 255 when the lock cannot be had. Unless `silent`, says so when it
  // has to wait.
  Outcome acquire(const std::string& control_file_name, bool silent);
  void release();

 private:
  Platform& os_;
  int handle_ = -1;
};

}  // namespace quorvin
