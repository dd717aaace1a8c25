#include "run/run.h"

#include "cli/text.h"
#include "control/control_file.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

int not_due(Platform& os, const RunSettings& settings, const std::tm& schedule_time) {
  if (settings.silent_flag <= 0) {
    os.write_out(format("No run this time - next run time is on or after %s\n",
                        date_display(schedule_time).c_str()));
  }
  return kNotRun;
}

int run_sequence(Platform& os, std::span<const char* const> args) {
  Session session{os};
  RunSettings settings;
  std::string action_text;
  if (Outcome end = parse_command_line(session, args, settings, action_text)) return *end;
  switch (settings.mode) {
    case Mode::kRun:
      break;
    case Mode::kList:
      return list_control_files(session, settings);
    case Mode::kNext:
      return show_next_runs(session, settings, action_text);
  }

  Interval interval;
  if (Outcome end = resolve_interval(session, settings.do_interval, interval)) return *end;
  const IntervalRow& row = interval_table[interval.row_index];

  const std::time_t now = os.now();
  std::time_t next_run = now;
  std::tm schedule_time = local_time_of(os, now);
  if (session.trace_flag == 1) {
    os.write_out(format("Date is %llu which is %s\n", static_cast<unsigned long long>(now),
                        trace_text(schedule_time).c_str()));
  }

  std::string control_file_name;
  if (Outcome end = choose_control_file_name(session, settings, interval.text, control_file_name)) {
    return *end;
  }

  // One reading serves the existence note and the first look at the file; a silent reset
  // needs neither. A reset does not use what it read, so it cannot fail on it.
  const bool reset = settings.reset_flag != 0;
  const bool silent = settings.silent_flag > 0;
  std::string content, reason;
  ReadResult read = ReadResult::kAbsent;
  if (!(silent && reset)) read = read_control_file(session, control_file_name, content, reason);
  if (!silent) {
    os.write_out(
        format("Quorvin v%s: It is now %s\n", kVersion, date_display(schedule_time).c_str()));
    os.write_out(format(read != ReadResult::kAbsent
                            ? "Already existing control file is %s\n"
                            : "Control file %s will be created after the first run\n",
                        control_file_name.c_str()));
  }
  if (read == ReadResult::kFailed && !reset) {
    return report_unreadable(session, control_file_name, reason);
  }

  start_schedule(session, settings, row, schedule_time, next_run);

  // Takes the file's time into schedule_time and next_run, from where the run stands now,
  // and tells whether the run ends there: the due test, with or without a reset.
  const std::tm truncated = schedule_time;
  const std::time_t first_next_run = next_run;
  auto look = [&]() -> Outcome {
    schedule_time = truncated;
    next_run = first_next_run;
    if (Outcome end =
            take_recorded_time(session, settings, interval, action_text, control_file_name, read,
                               content, schedule_time, next_run)) {
      return end;
    }
    if (now < next_run) return not_due(os, settings, schedule_time);
    return std::nullopt;
  };

  // Most calls find the run not due. They decide on the file as it stands, without the
  // lock: it is replaced whole, so they read one complete record, and a run that does
  // nothing may as well have come before any other.
  if (Outcome end = look()) return *end;

  // The question comes before the lock, so that a run waiting for an answer (or stopped
  // at its prompt) keeps no other run waiting.
  if (settings.prompt_flag != 0) {
    if (Outcome end = confirm_action(session, action_text, settings.prompt_seconds)) return *end;
  }

  // Due: from a fresh look to the rewrite no other run may decide on this file.
  ControlFileLock lock(os);
  if (Outcome end = lock.acquire(control_file_name, silent)) return *end;
  if (!reset) {
    // The first look has traced what the file holds.
    const std::int16_t trace_flag = session.trace_flag;
    session.trace_flag = 0;
    read = read_control_file(session, control_file_name, content, reason);
    const Outcome end = read == ReadResult::kFailed
                            ? report_unreadable(session, control_file_name, reason)
                            : look();
    session.trace_flag = trace_flag;
    if (end) return *end;
  }

  if (Outcome end = advance_past(session, schedule_time, row, interval.count, next_run, now)) {
    return *end;
  }
  if (!silent) {
    os.write_out(format("Next run time is on or after %s\n", date_display(schedule_time).c_str()));
  }
  if (Outcome end = write_control_file(session, control_file_name, interval.text, action_text,
                                       schedule_time)) {
    return *end;
  }
  lock.release();

  if (action_text.empty()) return kRan;
  return run_action(session, settings, action_text);
}

}  // namespace

std::tm local_time_of(Platform& os, std::time_t t) {
  std::tm fields = {};
  os.local_time(t, fields);
  return fields;
}

void start_schedule(Session& session, const RunSettings& settings, const IntervalRow& row,
                    std::tm& schedule_time, std::time_t& next_run) {
  truncate_to_interval(schedule_time, row);
  if (settings.first_time != nullptr) {
    next_run = apply_first_time(session, schedule_time, settings.first_time);
  }
}

Outcome take_recorded_time(Session& session, const RunSettings& settings, const Interval& interval,
                           const std::string& action_text, const std::string& control_file_name,
                           ReadResult read, const std::string& content, std::tm& schedule_time,
                           std::time_t& next_run) {
  if (settings.reset_flag != 0 || read != ReadResult::kRead) return std::nullopt;
  return check_control_file(session, control_file_name, content, interval.text, action_text,
                            schedule_time, next_run);
}

int run_quorvin(Platform& os, std::span<const char* const> args) {
  const int status = run_sequence(os, args);
  // Every end of the run, with or without an action, leaves nothing in the buffers.
  os.flush();
  return status;
}

}  // namespace quorvin
