#include <algorithm>
#include <optional>

#include "base/text.h"
#include "control/control_file.h"
#include "control/etcd_record_store.h"
#include "control/file_store.h"
#include "control/open_store.h"
#include "control/run_result.h"
#include "run/list_rows.h"
#include "run/run.h"
#include "schedule/schedule.h"

namespace quorvin {

Moment moment_of(Session& session, std::time_t at) {
  // A file system may keep a time no calendar shows (tmpfs takes any 64-bit number).
  std::tm fields = {};
  if (!session.zone().local_time(at, fields)) return {};
  return {true, at, fields};
}

namespace {

// The time a run takes from the "#" line of a file of `interval`, by the run's own steps.
Moment recorded_time(Session& quiet, const Interval& interval, std::string_view line,
                     std::time_t now) {
  std::tm schedule_time = local_time_of(quiet, now);
  std::time_t next_run = now;
  start_schedule(quiet, RunSettings(), interval_table[interval.row_index], schedule_time, next_run);
  next_run = apply_first_time(quiet, schedule_time, line);
  if (next_run == -1) return Moment();
  return {true, next_run, schedule_time};
}

// What a run of the job's own interval makes of its file, named `own_name` by default.
void judge(const ControlEntries& entries, const std::string& own_name, std::time_t now, Row& row) {
  if (!entries.clash.empty()) {
    row.state = State::kConflict;
    row.problem = "a run refuses it: it also holds " + std::string(entries.clash);
  } else if (own_name != row.file) {
    row.state = State::kConflict;
    row.problem = "a run of @" + row.interval + " uses " + own_name;
  } else {
    row.state = row.next_run.known && now < row.next_run.at ? State::kWaiting : State::kDue;
  }
}

// The row of `name` from what reading it found. `state_path` is the state directory for a
// file found there, where a file's name must be its interval's, and empty for a name given
// with /i. `absent` says what is missing when nothing was found.
Row row_of(Session& quiet, const std::string& state_path, const std::string& name,
           const StoredRecord& seen, const char* absent, std::time_t now) {
  Row row;
  row.file = name;
  switch (seen.result) {
    case ReadResult::kAbsent:
      row.state = State::kMissing;
      row.problem = absent;
      return row;
    case ReadResult::kFailed:
      row.state = State::kUnreadable;
      row.problem = seen.reason;
      return row;
    case ReadResult::kRead:
      break;
  }
  // The empty file a first run's lock makes, until the run writes its record in its place
  // (or one killed meanwhile left): no record yet, as a run takes it.
  if (seen.bytes.empty()) {
    row.state = State::kMissing;
    row.problem = "empty: no run has recorded it yet";
    return row;
  }
  const std::string& content = seen.bytes;
  // The file's own job, as a run of it reads the file.
  const ControlEntries entries =
      read_control_entries(quiet.os.environment, content, std::nullopt, std::nullopt);
  if (entries.time) row.result = read_result(content);
  if (row.result)
    row.result_summary = result_summary(quiet.os.environment, quiet.os.processes, *row.result);
  Interval interval;
  if (!entries.interval) {
    row.problem = "it holds no @ line";
  } else if (read_interval(*entries.interval, interval) != IntervalProblem::kNone) {
    row.problem = "no run knows the interval @" + std::string(*entries.interval);
  } else {
    row.job = true;
    row.interval = *entries.interval;
    row.action = entries.action.value_or("");
    if (entries.time) row.next_run = recorded_time(quiet, interval, *entries.time, now);
    judge(entries,
          state_path.empty() ? name : default_control_file_name(state_path, *entries.interval), now,
          row);
  }
  return row;
}

Row unreadable_row(const std::string& name, std::string problem) {
  Row row;
  row.file = name;
  row.state = State::kUnreadable;
  row.problem = std::move(problem);
  return row;
}

// An error text as a row's reason: without its "Error: " and its line end.
std::string problem_of(std::string message) {
  if (message.starts_with("Error: ")) message.erase(0, 7);
  while (message.ends_with("\n")) message.pop_back();
  return message;
}

// The row of the record `name` from one reading of it. A control file's last run is when
// it was last written; an etcd record's, when its last run started.
Row record_row(Session& quiet, const std::string& state_path, const std::string& name,
               const StoredRecord& seen, std::time_t now) {
  const bool shared = is_etcd_name(name);
  Row row = row_of(quiet, state_path, name, seen, shared ? "no such key" : "no such file", now);
  if (shared) {
    if (row.result) row.last_run = moment_of(quiet, row.result->started);
  } else if (seen.result == ReadResult::kRead && !seen.bytes.empty() && seen.written) {
    row.last_run = moment_of(quiet, *seen.written);
  }
  return row;
}

// The row of one record, a control file or an etcd key, read once through its store. A
// record that cannot be reached is an unreadable row.
Row describe_record(Session& quiet, const std::string& state_path, const std::string& name,
                    std::time_t now) {
  std::string message;
  const std::unique_ptr<RecordStore> store = open_record_store(quiet.os, name, true, message);
  if (!store) return unreadable_row(name, problem_of(message));
  return record_row(quiet, state_path, name, store->read(), now);
}

// The most records listed under one etcd prefix.
constexpr std::size_t kLongestEtcdListing = 1000;

// The rows of an etcd name ending in "/" given with /i: one for each record under that
// prefix, by its own full name. A prefix that cannot be reached is one unreadable row.
void describe_etcd_prefix(Session& quiet, const std::string& name, std::time_t now,
                          std::vector<Row>& rows) {
  std::string message;
  std::optional<EtcdStore> etcd =
      open_etcd_store(quiet.os.environment, quiet.os.http, name, message);
  if (!etcd) {
    rows.push_back(unreadable_row(name, problem_of(message)));
    return;
  }
  const EtcdStore::Listing listing = etcd->list(kLongestEtcdListing);
  if (!listing.read) {
    rows.push_back(unreadable_row(name, listing.reason));
    return;
  }
  for (const auto& [rest, reading] : listing.records) {
    rows.push_back(record_row(quiet, "", name + rest, stored_record_of(reading), now));
  }
  if (listing.cut) {
    quiet.os.console.write_err(format("Warning: Only the first %d records under %s are listed\n",
                                      static_cast<int>(kLongestEtcdListing),
                                      shown_safely(name).c_str()));
  }
}

bool is_listed(const std::vector<Row>& rows, const std::string& name) {
  return std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.file == name; });
}

bool is_own_helper_file(const std::string& name) {
  return name.ends_with(".lock") || name.ends_with(".new");
}

// The names in the state directory that may be control files, in order; false when the
// directory cannot be read, which is said.
bool state_file_names(Session& session, const std::string& path, std::vector<std::string>& names) {
  std::string reason;
  if (session.os.files.list_directory(path, names, reason) == ReadResult::kFailed) {
    session.os.console.write_err(
        format("Error: Unable to read the directory for control files %s: %s\n", path.c_str(),
               reason.c_str()));
    return false;
  }
  std::sort(names.begin(), names.end());
  std::erase_if(names, is_own_helper_file);
  return true;
}

// The rows of the names given with /i that are not listed yet.
void add_named_rows(Session& quiet, const RunSettings& settings, std::time_t now,
                    std::vector<Row>& rows) {
  for (const char* named : settings.named_files) {
    if (is_listed(rows, named)) continue;
    if (!is_etcd_name(named) || !std::string_view(named).ends_with("/")) {
      rows.push_back(describe_record(quiet, "", named, now));
      continue;
    }
    std::vector<Row> found;
    describe_etcd_prefix(quiet, named, now, found);
    // A record under a prefix may have been named on its own as well.
    for (Row& row : found) {
      if (!is_listed(rows, row.file)) rows.push_back(std::move(row));
    }
  }
}

void print_rows(Session& quiet, const RunSettings& settings, const std::string& state_path,
                const std::vector<Row>& rows, std::time_t now) {
  if (settings.json) {
    print_json(quiet, rows, now);
  } else if (rows.empty() && settings.named_files.empty()) {
    quiet.os.console.write_out(format("No control files in %s\n", state_path.c_str()));
  } else {
    print_table(quiet.os.console, rows, now);
  }
}

}  // namespace

int list_control_files(Session& session, const RunSettings& settings) {
  const StateDirectory state = session.os.environment.existing_state_directory();
  if (state.problem != StateDirectory::kNone) {
    return report_state_problem(session.os.console, state);
  }
  std::vector<std::string> names;
  if (!state_file_names(session, state.path, names)) return kError;

  const std::time_t now = session.os.clock.now();
  // Every row is read as a run reads its file, without a trace, in the one local zone.
  Session quiet(session.os);
  quiet.local_zone = session.zone();
  std::vector<Row> rows;
  for (const std::string& name : names) {
    rows.push_back(describe_record(quiet, state.path, state.path + name, now));
  }
  add_named_rows(quiet, settings, now, rows);
  print_rows(quiet, settings, state.path, rows, now);
  return kRan;
}

}  // namespace quorvin