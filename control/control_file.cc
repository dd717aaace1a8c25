/*
 * Chooses the name of the record that remembers when an action is next due, and builds, reads and
 * checks the record's text. next_entry is the one reader beneath is_control_record,
 * recorded_action and read_control_entries, so they agree on line ends, blanks and empty lines.
 * check_control_file lets the "#" line set the next run only when no entry before it clashes with
 * the run. An Outcome of std::nullopt lets the run go on; a value ends it. The views passed around
 * point into the caller's content, which must outlive them.
 */
#include "control/control_file.h"

#include "base/text.h"
#include "control/file_store.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

// Expects a character already folded to lower case: an upper-case letter fails here and would
// become "_".
bool keeps_in_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Gives the lines of `content`, without their line ends (LF or CR LF), one at a time.
class Lines {
 public:
  explicit Lines(std::string_view content) : rest_(content) {}
  bool next(std::string_view& line) {
    if (rest_.empty()) return false;
    const size_t end = rest_.find('\n');
    line = rest_.substr(0, end);
    // npos needs its own case: npos + 1 wraps to 0, and the same last line would come back for
    // ever. After a final LF the rest is empty, so "a\n" gives one line, not two.
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    // A CR goes only as part of CR LF; on a last line without LF it stays as content.
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    return true;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// The line without its leading blanks; empty for a blank line.
std::string_view entry_of(std::string_view line) {
  // Only spaces count as blanks. A line that begins with a tab keeps it, so the readers see none
  // of their markers and pass over it.
  const size_t first = line.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

// The entry "Backup" matches the action "backup" only where the environment's commands ignore
// case.
bool same_action(const Environment& environment, std::string_view entry,
                 std::string_view action_text) {
  return environment.commands_ignore_case() ? equal_folded(entry, action_text)
                                            : entry == action_text;
}

Outcome report_conflict(Console& console, const std::string& control_file_name,
                        std::string_view interval_text, const std::string& action_text,
                        std::string_view entry) {
  // "%s" needs a closing NUL, which a string_view need not have; the copy supplies it.
  const std::string interval(interval_text);
  const std::string name = shown_safely(control_file_name);
  console.write_err(format(
      "\nError - control file %s already in use. New time interval of @%s\nfor action:  %s\n",
      name.c_str(), interval.c_str(), or_no_action(action_text).c_str()));
  console.write_err(format("does not match the control file entry: %s\n",
                           shown_safely(or_no_action(entry)).c_str()));
  console.write_err(
      format("Use /r option if testing or delete %s if you want to change\nthe "
             "settings. You can specify a different control file via the /i option\n",
             name.c_str()));
  return kError;
}

}  // namespace

// A name given in the settings is used as it stands, without looking up the state directory, so
// trouble with that directory does not matter then. `name` is also set when it is refused for its
// length: use it only after std::nullopt.
Outcome choose_control_file_name(Session& session, const RunSettings& settings,
                                 std::string_view interval_text, std::string& name) {
  Console& console = session.os.console;
  if (settings.control_file_name != nullptr) {
    name = settings.control_file_name;
    // No system takes a longer path, with ".lock" after it.
    if (name.size() > kLongestControlFileName) {
      console.write_err(format("Error: The control file name is longer than %llu characters\n",
                               static_cast<unsigned long long>(kLongestControlFileName)));
      return kError;
    }
    return std::nullopt;
  }
  const StateDirectory state = settings.mode == Mode::kRun
                                   ? session.os.environment.state_directory()
                                   : session.os.environment.existing_state_directory();
  if (state.problem != StateDirectory::kNone) return report_state_problem(console, state);
  name = default_control_file_name(state.path, interval_text);
  return std::nullopt;
}

int report_state_problem(Console& console, const StateDirectory& state) {
  // Held in a local because `path` points into it until the message is written.
  const std::string shown = shown_safely(state.path);
  const char* path = shown.c_str();
  switch (state.problem) {
    case StateDirectory::kNone:
      break;
    case StateDirectory::kNoHome:
      console.write_err(
          "Error: No directory for control files: XDG_STATE_HOME is no absolute path, HOME is "
          "not set or no absolute path and the password database gives no home directory. Name "
          "a control file with /i\n");
      break;
    case StateDirectory::kCannotCreate:
      console.write_err(format("Error: Unable to create the directory for control files %s: %s\n",
                               path, state.reason.c_str()));
      break;
    case StateDirectory::kForeignOwner:
      console.write_err(format(
          "Error: The directory for control files %s belongs to another user; it must be your "
          "own\n",
          path));
      break;
    case StateDirectory::kOpenToOthers:
      console.write_err(
          format("Error: The directory for control files %s may be written by others; make it "
                 "private with chmod go-w %s\n",
                 path, path));
      break;
  }
  return kError;
}

// Blank lines alone are refused, although empty content passes. Unmarked text before the first "@"
// or "$" is tolerated: "notes\n@1h\n" is accepted, "notes\n" is not.
bool is_control_record(std::string_view content) {
  if (content.empty()) return true;
  std::string_view entry;
  while (next_entry(content, entry)) {
    // entry[0] exists, since next_entry returns true only with a non-empty entry.
    if (entry[0] == '@' || entry[0] == '$') return true;
    if (entry[0] == '#') return false;
  }
  return false;
}

// An absent record passes, as an empty one does: there is nothing yet to contradict the run.
Outcome check_is_control_file(Console& console, const std::string& control_file_name,
                              const StoredRecord& seen) {
  if (seen.result == ReadResult::kFailed) {
    StoreResult failure;
    failure.step = StoreResult::kRead;
    failure.path = control_file_name;
    failure.reason = seen.reason;
    failure.message = seen.message;
    return report_store_failure(console, control_file_name, failure);
  }
  if (seen.result == ReadResult::kRead && !is_control_record(seen.bytes)) {
    console.write_err(
        format("Error: %s is not a control file\n", shown_safely(control_file_name).c_str()));
    return kError;
  }
  return std::nullopt;
}

// "Mon 10:30" gives "mon_10_3.qvn" after the directory. Intervals that differ only after the
// eighth character, or only in replaced ones, share a name; comparing the "@" entry is what tells
// them apart.
std::string default_control_file_name(const std::string& state_directory,
                                      std::string_view interval_text) {
  // No separator is added, so `state_directory` has to end in one already.
  std::string name = state_directory;
  for (char c : interval_text.substr(0, 8)) {
    const char folded = fold_lower(c);
    name += keeps_in_name(folded) ? folded : '_';
  }
  return name + ".qvn";
}

// `rest` is the cursor: it moves past the line of the entry found, and is emptied at the end so
// that further calls stay false. Use `entry` only after true.
bool next_entry(std::string_view& rest, std::string_view& entry) {
  Lines lines(rest);
  std::string_view line;
  while (lines.next(line)) {
    entry = entry_of(line);
    if (!entry.empty()) {
      rest = lines.rest();
      return true;
    }
  }
  rest = std::string_view();
  return false;
}

// A bare "$" gives the same empty text as no "$" entry at all.
std::string recorded_action(std::string_view content) {
  std::string_view entry;
  while (next_entry(content, entry) && entry[0] != '#') {
    if (entry[0] == '$') return std::string(entry.substr(1));
  }
  return "";
}

ControlEntries read_control_entries(const Environment& environment, std::string_view content,
                                    std::optional<std::string_view> interval_text,
                                    std::optional<std::string_view> action_text) {
  ControlEntries entries;
  std::string_view entry;
  while (next_entry(content, entry)) {
    // An entry of one character, such as "@", gives an empty text here.
    const std::string_view text = entry.substr(1);
    switch (entry[0]) {
      case '@':
        // Stored before it is compared: without interval_text the first entry is its own yardstick
        // and later ones must agree with it. "@1h\n@2h\n" then gives the interval "1h" and the
        // clash "@2h".
        if (!entries.interval) entries.interval = text;
        if (!equal_folded(text, interval_text.value_or(*entries.interval))) {
          // The marker stays on, so a clash is never empty and check_control_file can tell its
          // kind.
          entries.clash = entry;
          return entries;
        }
        break;
      case '$':
        if (!entries.action) entries.action = text;
        if (!same_action(environment, text, action_text.value_or(*entries.action))) {
          entries.clash = entry;
          return entries;
        }
        break;
      case '#':
        // Later lines are never looked at.
        entries.time = entry;
        return entries;
      default:
        break;
    }
  }
  return entries;
}

// Content without entries raises no conflict. Without a "#" line, or on a conflict, schedule_time
// and next_run keep the caller's values.
Outcome check_control_file(Session& session, const std::string& control_file_name,
                           std::string_view content, std::string_view interval_text,
                           const std::string& action_text, std::tm& schedule_time,
                           std::time_t& next_run) {
  const ControlEntries entries =
      read_control_entries(session.os.environment, content, interval_text, action_text);
  if (!entries.clash.empty()) {
    // An action is named without its "$", an interval with its "@".
    const std::string_view shown =
        entries.clash[0] == '$' ? entries.clash.substr(1) : entries.clash;
    return report_conflict(session.os.console, control_file_name, interval_text, action_text,
                           shown);
  }
  if (entries.time) next_run = apply_first_time(session, schedule_time, *entries.time);
  return std::nullopt;
}

// "1h", "backup" and "# t\n" give "@1h\n$backup\n# t\n". The time line must come last, because the
// readers stop at "#".
std::string control_file_record(std::string_view interval_text, const std::string& action_text,
                                std::string_view time_line) {
  std::string record = "@";
  record.append(interval_text);
  record += "\n$";
  record += action_text;
  record += '\n';
  record.append(time_line);
  return record;
}

}  // namespace quorvin
