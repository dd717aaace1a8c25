#include "control/control_file.h"

#include "cli/text.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

bool keeps_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// A failure with the system's reason on a line of its own.
Outcome report_failure(Platform& os, const std::string& message, const std::string& path,
                       const std::string& reason) {
  os.write_err(message);
  os.write_err(format("%s: %s\n", path.c_str(), reason.c_str()));
  return kError;
}

// A new file renamed over the name: a crash at any moment leaves the old record or the
// new one. A symbolic link at the name is replaced, never written through. False with the
// file that failed and the system's reason; nothing is left at <name>.new then.
bool replace_file(Platform& os, const std::string& name, const std::string& record,
                  std::string& failed, std::string& reason) {
  const Replacement plan = os.plan_replacement(name);
  failed = name;
  reason = plan.reason;
  if (!plan.allowed) return false;
  const std::string temp_path = name + ".new";
  failed = temp_path;
  const int handle = os.create_new(temp_path, plan, reason);
  if (handle < 0) return false;
  const bool written = os.write_all(handle, record, reason) && os.sync_file(handle, reason);
  std::string close_reason;
  const bool closed = os.close_file(handle, close_reason);
  if (written && !closed) reason = close_reason;
  if (written && closed) {
    if (os.rename_file(temp_path, name, reason)) return true;
    failed = name;
  }
  os.remove_file(temp_path);
  return false;
}

Outcome report_conflict(Platform& os, const std::string& name, std::string_view interval_text,
                        const std::string& action_text, std::string_view entry) {
  const std::string interval(interval_text);
  os.write_err(format(
      "\nError - control file %s already in use. New time interval of @%s\nfor action:  %s\n",
      name.c_str(), interval.c_str(), or_no_action(action_text).c_str()));
  os.write_err(format("does not match the control file entry: %s\n",
                      shown_safely(or_no_action(entry)).c_str()));
  os.write_err(
      format("Use /r option if testing or delete %s if you want to change\nthe "
             "settings. You can specify a different control file via the /i option\n",
             name.c_str()));
  return kError;
}

}  // namespace

Outcome choose_control_file_name(Session& session, const RunSettings& settings,
                                 std::string_view interval_text, std::string& name) {
  Platform& os = session.os;
  if (settings.control_file_name != nullptr) {
    name = settings.control_file_name;
    return std::nullopt;
  }
  const StateDirectory state = os.state_directory();
  const char* path = state.path.c_str();
  switch (state.problem) {
    case StateDirectory::kNone:
      name = default_control_file_name(state.path, interval_text);
      return std::nullopt;
    case StateDirectory::kNoHome:
      os.write_err(
          "Error: No directory for control files: XDG_STATE_HOME is no absolute path, HOME is "
          "not set and the password database gives no home directory. Name a control file "
          "with /i\n");
      break;
    case StateDirectory::kCannotCreate:
      os.write_err(format("Error: Unable to create the directory for control files %s: %s\n", path,
                          state.reason.c_str()));
      break;
    case StateDirectory::kForeignOwner:
      os.write_err(format(
          "Error: The directory for control files %s belongs to another user; it must be your "
          "own\n",
          path));
      break;
    case StateDirectory::kOpenToOthers:
      os.write_err(
          format("Error: The directory for control files %s may be written by others; make it "
                 "private with chmod go-w %s\n",
                 path, path));
      break;
  }
  return kError;
}

ReadResult read_control_file(Session& session, const std::string& control_file_name,
                             std::string& content, std::string& reason) {
  return session.os.read_file(control_file_name, kLargestControlFile, content, reason);
}

int report_unreadable(Session& session, const std::string& control_file_name,
                      const std::string& reason) {
  return *report_failure(
      session.os, format("Error: Unable to read control file %s\n", control_file_name.c_str()),
      control_file_name, reason);
}

std::string default_control_file_name(const std::string& state_directory,
                                      std::string_view interval_text) {
  std::string name = state_directory;
  for (char c : interval_text.substr(0, 8)) {
    const char folded = fold_lower(c);
    name += keeps_in_name(folded) ? folded : '_';
  }
  return name + ".qvn";
}

Outcome check_control_file(Session& session, const std::string& control_file_name,
                           std::string_view content, std::string_view interval_text,
                           const std::string& action_text, std::tm& schedule_time,
                           std::time_t& next_run) {
  std::string_view rest = content;
  while (!rest.empty()) {
    // A line ends at LF or CR LF; the last one may have no line end.
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }

    const size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    switch (line[0]) {
      case '$':
        if (!equal_folded(line.substr(1), action_text)) {
          return report_conflict(session.os, control_file_name, interval_text, action_text,
                                 line.substr(1));
        }
        break;
      case '@':
        if (!equal_folded(line.substr(1), interval_text)) {
          return report_conflict(session.os, control_file_name, interval_text, action_text, line);
        }
        break;
      case '#':
        // Later lines are never looked at.
        next_run = apply_first_time(session, schedule_time, line);
        return std::nullopt;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string control_file_record(std::string_view interval_text, const std::string& action_text,
                                const std::tm& schedule_time) {
  std::string record = "@";
  record.append(interval_text);
  record += "\n$";
  record += action_text;
  record += '\n';
  record += format("#%d:%2.2d;%d/%d/%lld\n", schedule_time.tm_hour, schedule_time.tm_min,
                   schedule_time.tm_mday, schedule_time.tm_mon + 1, schedule_time.tm_year + 1900LL);
  return record;
}

Outcome write_control_file(Session& session, const std::string& control_file_name,
                           std::string_view interval_text, const std::string& action_text,
                           const std::tm& schedule_time) {
  Platform& os = session.os;
  const std::string record = control_file_record(interval_text, action_text, schedule_time);
  std::string failed, reason;
  if (!replace_file(os, control_file_name, record, failed, reason)) {
    return report_failure(
        os,
        format("Error: Unable to open data file %s so unable to set up delay for next run\n",
               control_file_name.c_str()),
        failed, reason);
  }
  // The rename has recorded the run: from here on the action must start.
  if (!os.sync_directory_of(control_file_name, reason)) {
    os.write_err(format("Warning: the new next run time of %s may not survive a crash: %s\n",
                        control_file_name.c_str(), reason.c_str()));
  }
  return std::nullopt;
}

Outcome ControlFileLock::acquire(const std::string& control_file_name, bool silent) {
  constexpr std::int64_t kLongestWaitMs = 10000;
  constexpr std::int64_t kQuietWaitMs = 1000;
  constexpr int kPauseMs = 20;
  const std::string path = control_file_name + ".lock";
  const Replacement like = os_.plan_replacement(control_file_name);
  const std::int64_t start = os_.steady_ms();
  bool told = false;
  for (;;) {
    std::string reason;
    switch (os_.try_lock(path, like, handle_, reason)) {
      case LockResult::kLocked:
        return std::nullopt;
      case LockResult::kFailed:
        handle_ = -1;
        return report_failure(
            os_, format("Error: Unable to lock control file %s\n", control_file_name.c_str()), path,
            reason);
      case LockResult::kBusy:
        handle_ = -1;
        break;
    }
    const std::int64_t waited = os_.steady_ms() - start;
    if (waited >= kLongestWaitMs) {
      os_.write_err(
          format("Error: Control file %s is locked by another run\n", control_file_name.c_str()));
      return kError;
    }
    if (!silent && !told && waited >= kQuietWaitMs) {
      os_.write_err(format("Waiting for another run to finish with control file %s\n",
                           control_file_name.c_str()));
      told = true;
    }
    os_.sleep_ms(kPauseMs);
  }
}

void ControlFileLock::release() {
  if (handle_ >= 0) os_.release_lock(handle_);
  handle_ = -1;
}

}  // namespace quorvin
