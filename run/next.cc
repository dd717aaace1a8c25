#include "base/text.h"
#include "control/control_file.h"
#include "control/open_store.h"
#include "run/run.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

void show_control_file(Console& console, const RunSettings& settings, const std::string& name,
                       ReadResult read) {
  const char* note = settings.reset_flag != 0      ? " (ignored: option r)"
                     : read == ReadResult::kAbsent ? " (none yet)"
                                                   : "";
  console.write_out(format("Control file %s%s\n", name.c_str(), note));
}

// The run after the one at `next_run`, as a call made at that moment would find it: from
// the record the earlier run wrote, through the same steps as every run. That call makes
// no reset: a reset run writes the record that the runs after it go by. False when the
// step cannot be represented.
bool step_as_a_run_would(Session& session, RunSettings settings, const Interval& interval,
                         const std::string& action_text, const std::string& name,
                         std::tm& schedule_time, std::time_t& next_run) {
  settings.reset_flag = 0;
  // Untraced up to the step itself, in the same zone, whose table of changes is not made
  // again for every line.
  const std::int16_t trace_flag = session.trace_flag;
  session.trace_flag = 0;
  const std::time_t at = next_run;
  const std::string record =
      control_file_record(interval.text, action_text, time_line(session, schedule_time, next_run));
  const IntervalRow& row = interval_table[interval.row_index];
  schedule_time = local_time_of(session, at);
  next_run = at;
  start_schedule(session, settings, row, schedule_time, next_run);
  // The record is the call's own, so it cannot conflict.
  take_recorded_time(session, settings, interval, action_text, name, ReadResult::kRead, record,
                     schedule_time, next_run);
  session.trace_flag = trace_flag;
  return !advance_past(session, schedule_time, row, interval.count, next_run, at);
}

// What a run would read, and refuse, without taking its lock; nothing with option r, for
// which the record does not count.
Outcome read_as_a_run_would(Session& session, const RunSettings& settings, const std::string& name,
                            StoredRecord& seen) {
  if (settings.reset_flag != 0) return std::nullopt;
  std::unique_ptr<RecordStore> store;
  if (Outcome end = open_record_store(session.os, name, true, store)) return end;
  seen = store->read();
  return check_is_control_file(session.os.console, name, seen);
}

// Where a run now would find the schedule: the first run time shown, stepped past now when
// the run is due (`due`).
Outcome first_run_time(Session& session, const RunSettings& settings, const Interval& interval,
                       const std::string& job_action, const std::string& name,
                       const StoredRecord& seen, std::time_t now, std::tm& schedule_time,
                       std::time_t& next_run, bool& due) {
  const IntervalRow& row = interval_table[interval.row_index];
  schedule_time = local_time_of(session, now);
  next_run = now;
  start_schedule(session, settings, row, schedule_time, next_run);
  if (Outcome end = take_recorded_time(session, settings, interval, job_action, name, seen.result,
                                       seen.bytes, schedule_time, next_run)) {
    return end;
  }
  due = now >= next_run;
  if (!due) return std::nullopt;
  return advance_past(session, schedule_time, row, interval.count, next_run, now);
}

void show_due(Console& console, bool due, const std::tm& schedule_time) {
  if (due) {
    console.write_out("Due now: a run now would run the action\n");
  } else {
    console.write_out(
        format("Not due now: no run before %s\n", date_display(schedule_time).c_str()));
  }
}

}  // namespace

int show_next_runs(Session& session, const RunSettings& settings, const std::string& action_text) {
  Console& console = session.os.console;
  Interval interval;
  if (Outcome end = resolve_interval(session, settings.do_interval, interval)) return *end;

  const std::time_t now = session.os.clock.now();
  std::string name;
  if (Outcome end = choose_control_file_name(session, settings, interval.text, name)) return *end;
  StoredRecord seen;
  if (Outcome end = read_as_a_run_would(session, settings, name, seen)) return *end;
  // With no action words the preview shows the job as its file holds it.
  const std::string job_action = settings.do_action.empty() && seen.result == ReadResult::kRead
                                     ? recorded_action(seen.bytes)
                                     : action_text;

  std::tm schedule_time = {};
  std::time_t next_run = now;
  bool due = false;
  if (Outcome end = first_run_time(session, settings, interval, job_action, name, seen, now,
                                   schedule_time, next_run, due)) {
    return *end;
  }

  show_control_file(console, settings, name, seen.result);
  show_due(console, due, schedule_time);
  console.write_out("Next run times:\n");
  for (std::int32_t shown = 0; shown < settings.next_count; ++shown) {
    if (shown > 0 && !step_as_a_run_would(session, settings, interval, job_action, name,
                                          schedule_time, next_run)) {
      break;
    }
    console.write_out(format("  %s\n", date_display(schedule_time).c_str()));
  }
  return due ? kRan : kNotRun;
}

}  // namespace quorvin
