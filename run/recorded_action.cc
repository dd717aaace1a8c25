#include "run/recorded_action.h"

#include <algorithm>

#include "base/text.h"
#include "run/run.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

// Why a write failed, as one line with its line end.
std::string failure_reason(const StoreResult& result) {
  if (!result.message.empty()) return result.message;
  return format(
      "%s: %s\n", shown_safely(result.path).c_str(),
      result.step == StoreResult::kLockBusy ? "locked by another run" : result.reason.c_str());
}

// Takes the run's record back after its action could not start, so that the job is due at
// the next call; a record another run has stored since stays. True when it was put back.
bool take_back(Console& console, const Job& job, RecordStore& store, const StoredRecord& previous,
               const std::string& written_version) {
  const StoreResult result = store.restore(written_version, previous);
  if (result.status != StoreResult::kFailed) return result.status == StoreResult::kWritten;
  console.write_err(format("Error: The previous next run time of %s could not be put back\n",
                           shown_safely(job.control_file_name).c_str()));
  console.write_err(failure_reason(result));
  return false;
}

// Completes the result line the run wrote with how its action ended, while the record is
// still the one the run wrote. A record changed meanwhile (another run, a reset) is left
// as it is; either way the run's status stays.
void record_result(Console& console, const Job& job, RecordStore& store,
                   const std::string& written_lines, const std::string& written_version,
                   const RunResult& ended) {
  const StoreResult result =
      store.write_if_unchanged(written_version, record_of(job, written_lines, ended));
  const std::string name = shown_safely(job.control_file_name);
  switch (result.status) {
    case StoreResult::kWritten:
      return;
    case StoreResult::kChanged:
      console.write_err(
          format("Warning: The result of this run is not recorded: %s was changed "
                 "by another run during the action\n",
                 name.c_str()));
      return;
    case StoreResult::kFailed: {
      std::string reason = failure_reason(result);
      reason.pop_back();
      std::replace(reason.begin(), reason.end(), '\n', ' ');
      console.write_err(format("Warning: The result of this run is not recorded in %s: %s\n",
                               name.c_str(), reason.c_str()));
      return;
    }
  }
}

// The system log's account of the action: as it starts, and how it ended.
void log_start(Environment& environment, const Job& job, const RunResult& started) {
  environment.log_message(format("run %s of %s: starting %s", started.id.c_str(),
                                 shown_safely(job.control_file_name).c_str(),
                                 shown_safely(job.action_text).c_str()));
}

void log_end(Environment& environment, const RunResult& result, bool ran) {
  if (!ran) {
    environment.log_message(format("run %s: the action could not be started", result.id.c_str()));
    return;
  }
  const std::string how = result.signal.empty() ? format("ended with status %d", result.status)
                                                : "ended by signal " + result.signal;
  environment.log_message(format("run %s: the action %s after %lld.%03lld s", result.id.c_str(),
                                 how.c_str(), static_cast<long long>(result.duration_ms / 1000),
                                 static_cast<long long>(result.duration_ms % 1000)));
}

}  // namespace

int run_recorded_action(Session& session, const Job& job, RecordStore& store,
                        const StoredRecord& previous, const Schedule& due,
                        const std::string& written_lines, const std::string& written_version,
                        RunResult& result) {
  Console& console = session.os.console;
  log_start(session.os.environment, job, result);
  const std::int64_t began = session.os.clock.steady_ms();
  CommandEnd end;
  const bool ran = run_action(session, job.settings, job.action_text, end);
  end_result(result, end, session.os.clock.steady_ms() - began);
  log_end(session.os.environment, result, ran);
  // An interrupt from the keyboard was meant for the caller too, as shells take it; a
  // signal for the run that was passed on to its action is the run's own end.
  if (!end.passed_on.empty()) {
    session.ending_signal = end.passed_on;
  } else if (end.signal == "INT" || end.signal == "QUIT") {
    session.ending_signal = end.signal;
  }
  if (!ran) {
    if (take_back(console, job, store, previous, written_version) && !job.silent) {
      console.write_out(
          format("The previous next run time was put back - next run time is on or "
                 "after %s\n",
                 date_display(due.schedule_time).c_str()));
    }
    return kError;
  }
  if (job.settings.retry_failed && end.exit_status != 0) {
    console.write_err(format("Action failed with status %d; it stays due\n", end.exit_status));
    // A record that could not be put back has said so; the run ends with 255 either way.
    take_back(console, job, store, previous, written_version);
    return kError;
  }
  record_result(console, job, store, written_lines, written_version, result);
  return kRan;
}

}  // namespace quorvin
