#include "control/control_file.h"

#include "cli/text.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

constexpr const char* kNoAction = "(No action specified)";

bool keeps_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::string or_no_action(std::string_view text) {
  return text.empty() ? std::string(kNoAction) : std::string(text);
}

Outcome report_conflict(Platform& os, const std::string& name, std::string_view interval_text,
                        const std::string& action_text, std::string_view entry) {
  const std::string interval(interval_text);
  os.write_err(format(
      "\nError - control file %s already in use. New time interval of @%s\nfor action:  %s\n",
      name.c_str(), interval.c_str(), or_no_action(action_text).c_str()));
  os.write_err(format("does not match the control file entry: %s\n", or_no_action(entry).c_str()));
  os.write_err(
      format("Use /r option if testing or delete %s if you want to change\nthe "
             "settings. You can specify a different control file via the /i option\n",
             name.c_str()));
  return 255;
}

}  // namespace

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
  // A new file renamed over the old one: a crash at any moment leaves one or the other.
  const std::string target = os.replacement_target(control_file_name);
  std::string temp_path;
  const int handle = target.empty() ? -1 : os.create_temp(target, temp_path);
  bool done = false;
  if (handle >= 0) {
    const bool written = os.write_all(handle, record) && os.sync_file(handle);
    const bool closed = os.close_file(handle);
    done = written && closed && os.rename_file(temp_path, target);
    if (!done) os.remove_file(temp_path);
    done = done && os.sync_directory_of(target);
  }
  if (done) return std::nullopt;
  os.write_err(format("Error: Unable to open data file %s so unable to set up delay for next run\n",
                      control_file_name.c_str()));
  return 255;
}

}  // namespace quorvin
