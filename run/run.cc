#include "run/run.h"

#include <memory>
#include <new>

#include "base/text.h"
#include "control/control_file.h"
#include "control/etcd_store.h"
#include "control/file_store.h"
#include "control/open_store.h"
#include "control/record_zone.h"
#include "control/run_result.h"
#include "run/job.h"
#include "run/recorded_action.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

// A run's due action may change the record this often under another run's hands before
// the run gives up.
constexpr int kMostChanges = 16;

// The job of a run, from its command line already read into `job`.
Outcome resolve_job(Session& session, Job& job) {
  if (Outcome end = resolve_interval(session, job.settings.do_interval, job.interval)) return end;
  job.reset = job.settings.reset_flag != 0;
  job.silent = job.settings.silent_flag > 0;
  return std::nullopt;
}

// The schedule at `now`: its local time. `local` is what this machine's clock said.
Schedule read_clock(Session& session, std::time_t now, std::time_t local) {
  Console& console = session.os.console;
  Schedule at;
  at.next_run = now;
  at.schedule_time = local_time_of(session, now);
  if (session.trace_flag == 1) {
    if (now != local) {
      console.write_out(format("Local date is %llu, %lld s off the cluster's\n",
                               static_cast<unsigned long long>(local),
                               static_cast<long long>(local - now)));
    }
    console.write_out(format("Date is %llu which is %s\n", static_cast<unsigned long long>(now),
                             trace_text(at.schedule_time).c_str()));
  }
  return at;
}

// For a record in an etcd cluster, which a control file is not: machines that share a
// record share its clock and its zone. The store's clock decides when this machine's is
// more than a second off it, and the record's zone is the zone of the run. A record that
// names none yet (one made before records named their zone) is read in this machine's
// zone, which the run's write then names; a reset names it anew.
Outcome share_clock_and_zone(Session& session, Job& job, const StoredRecord& seen,
                             std::time_t& now) {
  if (seen.clock && (*seen.clock - now > 1 || now - *seen.clock > 1)) now = *seen.clock;
  std::string rule;
  const RecordZone named = !job.reset && seen.result == ReadResult::kRead
                               ? read_record_zone(seen.bytes, rule)
                               : RecordZone::kNone;
  if (named == RecordZone::kBad) {
    session.os.console.write_err(
        format("Error: Control record %s names a zone no calendar reads: %s\n",
               shown_safely(job.control_file_name).c_str(), shown_safely(rule).c_str()));
    return kError;
  }
  if (named == RecordZone::kNone) {
    const std::tm fields = local_time_of(session, now);
    rule = zone_rule(session.os.clock.local_zone(), fields.tm_year + 1900LL);
    if (rule.empty()) return std::nullopt;  // a zone no rule string tells: named by none
  }
  job.zone_rule = rule;
  session.local_zone = Zone::from_rule(rule);
  if (session.trace_flag == 1) {
    session.os.console.write_out(format("Zone of the record is %s\n", shown_safely(rule).c_str()));
  }
  return std::nullopt;
}

void show_banner(Console& console, const Job& job, const Schedule& present,
                 const StoredRecord& seen) {
  if (job.silent) return;
  console.write_out(
      format("Quorvin v%s: It is now %s\n", kVersion, date_display(present.schedule_time).c_str()));
  // Only a record that could be read exists as far as the run can tell.
  console.write_out(format(seen.result == ReadResult::kRead
                               ? "Already existing control file is %s\n"
                               : "Control file %s will be created after the first run\n",
                           shown_safely(job.control_file_name).c_str()));
}

// A first record in a directory that is not there could never be made: one message says
// so, before the banner tells of a file to be created.
Outcome check_directory_present(Console& console, Files& files, const Job& job,
                                const StoredRecord& seen) {
  std::string directory, reason;
  if (seen.result != ReadResult::kAbsent || is_etcd_name(job.control_file_name) ||
      files.directory_present(job.control_file_name, directory, reason)) {
    return std::nullopt;
  }
  console.write_err(format("Error: No directory for control file %s\n%s: %s\n",
                           shown_safely(job.control_file_name).c_str(),
                           shown_safely(directory).c_str(), reason.c_str()));
  return kError;
}

// The schedule before the control file has its say: truncated to the unit, and at the
// first time when one was given.
Schedule starting_point(Session& session, const Job& job, Schedule at) {
  start_schedule(session, job.settings, job.row(), at.schedule_time, at.next_run);
  return at;
}

// Only a record this tool could have written is ever replaced, with or without a reset.
Outcome check_is_ours(Session& session, const Job& job, const StoredRecord& seen) {
  return check_is_control_file(session.os.console, job.control_file_name, seen);
}

int not_due(Console& console, const Job& job, const Schedule& at) {
  if (!job.silent) {
    console.write_out(format("No run this time - next run time is on or after %s\n",
                             date_display(at.schedule_time).c_str()));
  }
  return kNotRun;
}

// From the record as `seen`: whether the run ends here (a conflict, not due) and where the
// schedule stands.
Outcome decide(Session& session, const Job& job, const StoredRecord& seen, const Schedule& start,
               std::time_t now, Schedule& at) {
  if (Outcome end = check_is_ours(session, job, seen)) return end;
  at = start;
  if (!job.reset && seen.result == ReadResult::kRead) {
    if (Outcome end =
            check_control_file(session, job.control_file_name, seen.bytes, job.interval.text,
                               job.action_text, at.schedule_time, at.next_run)) {
      return end;
    }
  }
  if (now < at.next_run) return not_due(session.os.console, job, at);
  return std::nullopt;
}

// Decides again from a record that changed since it was seen; the first decision has
// traced what the file held.
Outcome decide_again(Session& session, const Job& job, const StoredRecord& seen,
                     const Schedule& start, std::time_t now, Schedule& at) {
  const std::int16_t trace_flag = session.trace_flag;
  session.trace_flag = 0;
  const Outcome end = decide(session, job, seen, start, now, at);
  session.trace_flag = trace_flag;
  return end;
}

// Steps past now and stores the new record in place of the one `seen`; where another run
// got there first, decides again from what it stored. `seen` ends as the record replaced,
// and `due` as the schedule it held.
Outcome record_next_run(Session& session, const Job& job, RecordStore& store, StoredRecord& seen,
                        const Schedule& start, std::time_t now, Schedule& at, Schedule& due,
                        const RunResult& started, std::string& written_lines,
                        std::string& written_version) {
  Console& console = session.os.console;
  for (int changes = 0;; ++changes) {
    due = at;
    if (Outcome end = advance_past(session, at.schedule_time, job.row(), job.interval.count,
                                   at.next_run, now)) {
      return end;
    }
    std::string lines = control_file_record(job.interval.text, job.action_text,
                                            time_line(session, at.schedule_time, at.next_run));
    // A run without an action has no result to tell.
    StoreResult result = store.write_if_unchanged(seen.version, record_of(job, lines, started));
    switch (result.status) {
      case StoreResult::kWritten:
        if (!result.warning.empty()) console.write_err(result.warning);
        written_lines = std::move(lines);
        written_version = result.version;
        return std::nullopt;
      case StoreResult::kFailed:
        return report_store_failure(console, job.control_file_name, result);
      case StoreResult::kChanged:
        break;
    }
    if (changes + 1 == kMostChanges) {
      result.status = StoreResult::kFailed;
      result.step = StoreResult::kLock;
      result.path = job.control_file_name;
      result.reason = "the control file keeps changing";
      return report_store_failure(console, job.control_file_name, result);
    }
    seen = std::move(result.found);
    if (Outcome end = decide_again(session, job, seen, start, now, at)) return end;
  }
}

// Another mode than a run: its status; none for a run.
Outcome run_other_mode(Session& session, const Job& job) {
  switch (job.settings.mode) {
    case Mode::kRun:
      break;
    case Mode::kList:
      return list_control_files(session, job.settings);
    case Mode::kNext:
      return show_next_runs(session, job.settings, job.action_text);
  }
  return std::nullopt;
}

// What the run has made of its record: the record as seen, the schedule before the record
// had its say, and where it stands after.
struct Reading {
  StoredRecord seen;
  Schedule start, at;
};

// Reads the record and decides from it: ends the run on a conflict, or when it is not due.
// A shared record's clock becomes `now`.
Outcome read_and_decide(Session& session, Job& job, RecordStore& store, std::time_t& now,
                        Reading& reading) {
  const std::time_t local = now;
  reading.seen = store.read();
  if (Outcome end =
          check_directory_present(session.os.console, session.os.files, job, reading.seen))
    return end;
  if (is_etcd_name(job.control_file_name)) {
    if (Outcome end = share_clock_and_zone(session, job, reading.seen, now)) return end;
  }
  const Schedule present = read_clock(session, now, local);
  show_banner(session.os.console, job, present, reading.seen);
  reading.start = starting_point(session, job, present);
  // Most calls find the run not due. They decide on the record as it stands, and a run
  // that does nothing may as well have come before any other.
  return decide(session, job, reading.seen, reading.start, now, reading.at);
}

// A due run: asks when it should, stores the next run time and runs the action.
int run_due_job(Session& session, const Job& job, RecordStore& store, std::time_t now,
                Reading& reading) {
  Console& console = session.os.console;
  // The question comes before the record is stored, so that a run waiting for an answer
  // (or stopped at its prompt) keeps no other run waiting.
  if (job.settings.prompt_flag != 0) {
    if (Outcome end = confirm_action(session, job.action_text, job.settings.prompt_seconds)) {
      return *end;
    }
  }

  RunResult result = start_result(session.os.environment, session.os.processes, now);
  std::string written_lines, written_version;
  Schedule due;
  if (Outcome end = record_next_run(session, job, store, reading.seen, reading.start, now,
                                    reading.at, due, result, written_lines, written_version)) {
    return *end;
  }
  if (!job.silent) {
    console.write_out(format("Next run time is on or after %s\n",
                             date_display(reading.at.schedule_time).c_str()));
  }

  if (job.action_text.empty()) return kRan;
  return run_recorded_action(session, job, store, reading.seen, due, written_lines, written_version,
                             result);
}

int run_sequence(Session& session, std::span<const char* const> args,
                 std::span<const std::string_view> typed) {
  Job job;
  if (Outcome end = parse_command_line(session, args, job.settings, job.action_text, typed)) {
    return *end;
  }
  if (Outcome end = run_other_mode(session, job)) return *end;
  if (Outcome end = resolve_job(session, job)) return *end;
  // The clock, read once, before the record.
  std::time_t now = session.os.clock.now();
  if (Outcome end = choose_control_file_name(session, job.settings, job.interval.text,
                                             job.control_file_name)) {
    return *end;
  }
  std::unique_ptr<RecordStore> store;
  if (Outcome end = open_record_store(session.os, job.control_file_name, job.silent, store)) {
    return *end;
  }
  Reading reading;
  if (Outcome end = read_and_decide(session, job, *store, now, reading)) return *end;
  return run_due_job(session, job, *store, now, reading);
}

}  // namespace

std::tm local_time_of(Session& session, std::time_t t) {
  std::tm fields = {};
  // Only an instant some 35 million years away fails, and leaves the fields zero: no
  // clock, cluster date or record comes near it (the list looks at a file's time itself).
  session.zone().local_time(t, fields);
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

int run_quorvin(const System& os, std::span<const char* const> args,
                std::span<const std::string_view> typed) {
  int status = kError;
  Session session(os);
  try {
    status = run_sequence(session, args, typed);
  } catch (const std::bad_alloc&) {
    // Nothing has been recorded that the next run could trip over: a leftover `<name>.new`
    // is removed by the next run that writes.
    os.console.write_err("Error: out of memory\n");
  }
  // Every end of the run, with or without an action, leaves nothing in the buffers.
  os.console.flush();
  if (!session.ending_signal.empty()) os.processes.end_by_signal(session.ending_signal);
  return status;
}

}  // namespace quorvin
