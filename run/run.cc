#include "run/run.h"

#include "cli/text.h"
#include "control/control_file.h"
#include "control/etcd_store.h"
#include "schedule/interval_table.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

// The most times a record store's record may change under a run before it gives up.
constexpr int kLongestRace = 100;

int not_due(Platform& os, const RunSettings& settings, const std::tm& schedule_time) {
  if (settings.silent_flag <= 0) {
    os.write_out(format("No run this time - next run time is on or after %s\n",
                        date_display(schedule_time).c_str()));
  }
  return kNotRun;
}

// What every run has settled before it looks at its record.
struct RunStart {
  RunSettings settings;
  std::string action_text;
  Interval interval;
  std::time_t now = 0;
  std::tm schedule_time = {};  // the present local time
  std::string control_file_name;
};

// The banner and the existence note.
void show_banner(Platform& os, const RunStart& start, bool exists) {
  if (start.settings.silent_flag > 0) return;
  os.write_out(
      format("Quorvin v%s: It is now %s\n", kVersion, date_display(start.schedule_time).c_str()));
  os.write_out(format(exists ? "Already existing control file is %s\n"
                             : "Control file %s will be created after the first run\n",
                      start.control_file_name.c_str()));
}

// The due test, made again whenever the record has been read again: takes the record's
// time into schedule_time and next_run, from the truncated time and any first time.
class DueTest {
 public:
  DueTest(Session& session, const RunStart& start)
      : session_(session), start_(start), truncated_(start.schedule_time) {
    truncate_to_interval(truncated_, interval_table[start.interval.row_index]);
    if (start.settings.first_time != nullptr) {
      first_next_run_ = apply_first_time(session, truncated_, start.settings.first_time);
    }
  }

  // `record` is null when there is none to check (absent, or a reset). Ends the run on a
  // conflict, or with 1 when the run is not due.
  Outcome look(const std::string* record) {
    schedule_time = truncated_;
    next_run = first_next_run_;
    if (record != nullptr) {
      if (Outcome end =
              check_control_file(session_, start_.control_file_name, *record, start_.interval.text,
                                 start_.action_text, schedule_time, next_run)) {
        return end;
      }
    }
    if (start_.now < next_run) return not_due(session_.os, start_.settings, schedule_time);
    return std::nullopt;
  }

  // A later look at a record read again: the first look has traced what it holds.
  Outcome look_again(const std::string* record) {
    const std::int16_t trace_flag = session_.trace_flag;
    session_.trace_flag = 0;
    const Outcome end = look(record);
    session_.trace_flag = trace_flag;
    return end;
  }

  std::tm schedule_time = {};
  std::time_t next_run = 0;

 private:
  Session& session_;
  const RunStart& start_;
  std::tm truncated_;
  std::time_t first_next_run_ = start_.now;
};

// Moves the schedule past now, announces it and gives the record to write.
Outcome advance(Session& session, const RunStart& start, DueTest& due, bool announce,
                std::string& record) {
  if (Outcome end =
          advance_past(session, due.schedule_time, interval_table[start.interval.row_index],
                       start.interval.count, due.next_run, start.now)) {
    return end;
  }
  if (announce && start.settings.silent_flag <= 0) {
    session.os.write_out(
        format("Next run time is on or after %s\n", date_display(due.schedule_time).c_str()));
  }
  record = control_file_record(start.interval.text, start.action_text, due.schedule_time);
  return std::nullopt;
}

Outcome ask_first(Session& session, const RunStart& start) {
  if (start.settings.prompt_flag == 0) return std::nullopt;
  return confirm_action(session, start.action_text, start.settings.prompt_seconds);
}

int finish(Session& session, const RunStart& start) {
  if (start.action_text.empty()) return kRan;
  return run_action(session, start.settings, start.action_text);
}

// A run on a local control file, decided under its lock.
int run_on_file(Session& session, const RunStart& start) {
  Platform& os = session.os;
  const std::string& name = start.control_file_name;
  // One reading serves the existence note and the first look at the file; a silent reset
  // needs neither. A reset does not use what it read, so it cannot fail on it.
  const bool reset = start.settings.reset_flag != 0;
  const bool silent = start.settings.silent_flag > 0;
  std::string content, reason;
  ReadResult read = ReadResult::kAbsent;
  if (!(silent && reset)) read = read_control_file(session, name, content, reason);
  show_banner(os, start, read != ReadResult::kAbsent);
  if (read == ReadResult::kFailed && !reset) return report_unreadable(session, name, reason);

  DueTest due(session, start);
  auto record_read = [&]() { return !reset && read == ReadResult::kRead ? &content : nullptr; };

  // Most calls find the run not due. They decide on the file as it stands, without the
  // lock: it is replaced whole, so they read one complete record, and a run that does
  // nothing may as well have come before any other.
  if (Outcome end = due.look(record_read())) return *end;

  // The question comes before the lock, so that a run waiting for an answer (or stopped
  // at its prompt) keeps no other run waiting.
  if (Outcome end = ask_first(session, start)) return *end;

  // Due: from a fresh look to the rewrite no other run may decide on this file.
  ControlFileLock lock(os);
  if (Outcome end = lock.acquire(name, silent)) return *end;
  if (!reset) {
    read = read_control_file(session, name, content, reason);
    if (read == ReadResult::kFailed) return report_unreadable(session, name, reason);
    if (Outcome end = due.look_again(record_read())) return *end;
  }

  std::string record;
  if (Outcome end = advance(session, start, due, true, record)) return *end;
  if (Outcome end = write_control_file(session, name, start.interval.text, start.action_text,
                                       due.schedule_time)) {
    return *end;
  }
  lock.release();
  return finish(session, start);
}

// A run on a record in a store shared by many machines. No lock: the write succeeds only
// while the record is still the one the decision was made on, so of the runs that decide
// on one record only the first to write runs its action. The others read again and decide
// again.
int run_on_store(Session& session, const RunStart& start, RecordStore& store) {
  Platform& os = session.os;
  const bool reset = start.settings.reset_flag != 0;
  const bool silent = start.settings.silent_flag > 0;
  RecordStore::Reading reading;
  if (!(silent && reset)) reading = store.read();
  show_banner(os, start, reading.found != RecordStore::Found::kAbsent);
  if (reading.found == RecordStore::Found::kFailed && !reset) {
    os.write_err(reading.message);
    return kError;
  }

  DueTest due(session, start);
  auto record_read = [&]() {
    return !reset && reading.found == RecordStore::Found::kRecord ? &reading.record : nullptr;
  };
  if (Outcome end = due.look(record_read())) return *end;
  if (Outcome end = ask_first(session, start)) return *end;

  for (int race = 0;; ++race) {
    std::string record;
    if (Outcome end = advance(session, start, due, false, record)) return *end;
    const RecordStore::Writing writing =
        store.write_if_unchanged(record, reset ? std::string() : reading.version);
    if (writing.written == RecordStore::Written::kWritten) break;
    if (writing.written == RecordStore::Written::kFailed) {
      os.write_err(writing.message);
      return kError;
    }
    // Another run wrote first: what it wrote decides.
    if (race == kLongestRace) {
      os.write_err(format("Error: Control record %s keeps changing; no run this time\n",
                          start.control_file_name.c_str()));
      return kError;
    }
    reading = store.read();
    if (reading.found == RecordStore::Found::kFailed) {
      os.write_err(reading.message);
      return kError;
    }
    if (Outcome end = due.look_again(record_read())) return *end;
  }
  if (!silent) {
    os.write_out(
        format("Next run time is on or after %s\n", date_display(due.schedule_time).c_str()));
  }
  return finish(session, start);
}

int run_on_etcd(Session& session, const RunStart& start) {
  Platform& os = session.os;
  EtcdSettings settings;
  std::string message;
  if (!etcd_settings(os, start.control_file_name, settings, message)) {
    os.write_err(message);
    return kError;
  }
  std::string reason;
  HttpTransport* http = os.http_transport(reason);
  if (http == nullptr) {
    os.write_err(format("Error: Unable to reach control record %s: %s\n",
                        start.control_file_name.c_str(), reason.c_str()));
    return kError;
  }
  EtcdStore store(*http, std::move(settings), start.control_file_name);
  return run_on_store(session, start, store);
}

int run_sequence(Platform& os, std::span<const char* const> args) {
  Session session{os};
  RunStart start;
  if (Outcome end = parse_command_line(session, args, start.settings, start.action_text)) {
    return *end;
  }
  if (Outcome end = resolve_interval(session, start.settings.do_interval, start.interval)) {
    return *end;
  }

  start.now = os.now();
  os.local_time(start.now, start.schedule_time);
  if (session.trace_flag == 1) {
    os.write_out(format("Date is %llu which is %s\n", static_cast<unsigned long long>(start.now),
                        trace_text(start.schedule_time).c_str()));
  }

  if (Outcome end = choose_control_file_name(session, start.settings, start.interval.text,
                                             start.control_file_name)) {
    return *end;
  }
  if (is_etcd_name(start.control_file_name)) return run_on_etcd(session, start);
  return run_on_file(session, start);
}

}  // namespace

int run_quorvin(Platform& os, std::span<const char* const> args) {
  const int status = run_sequence(os, args);
  // Every end of the run, with or without an action, leaves nothing in the buffers.
  os.flush();
  return status;
}

}  // namespace quorvin
