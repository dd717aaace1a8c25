#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>

#include "base/text.h"
#include "calendar/civil.h"
#include "control/control_file.h"
#include "control/etcd_record_store.h"
#include "control/file_store.h"
#include "control/open_store.h"
#include "control/run_result.h"
#include "run/run.h"
#include "schedule/schedule.h"

namespace quorvin {
namespace {

// What a row says about a file.
enum class State { kDue, kWaiting, kConflict, kNotControlFile, kUnreadable, kMissing };

const char* state_name(State state) {
  switch (state) {
    case State::kDue:
      return "due";
    case State::kWaiting:
      return "waiting";
    case State::kConflict:
      return "conflict";
    case State::kNotControlFile:
      return "not a control file";
    case State::kUnreadable:
      return "unreadable";
    case State::kMissing:
      return "missing";
  }
  return "";
}

// A moment as the list shows it.
struct Moment {
  bool known = false;
  std::time_t at = 0;
  std::tm local = {};
};

struct Row {
  std::string file;
  State state = State::kNotControlFile;
  std::string problem;  // why the row is no plain job; empty for one
  bool job = false;     // the interval and action are known
  std::string interval, action;
  Moment next_run, last_run;
  std::optional<RunResult> result;  // of the last run that started, when the record tells
  std::string result_summary;       // and how it reads: "ok", "running", ...
};

Moment moment_of(Session& session, std::time_t at) {
  return {true, at, local_time_of(session, at)};
}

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

// The row of one file, whose last run is when it was last written: one reading tells both.
Row describe_file(Session& quiet, const std::string& state_path, const std::string& path,
                  std::time_t now) {
  StoredRecord seen;
  std::optional<std::time_t> written;
  seen.result = quiet.os.files.read_file_and_time(path, kLargestControlFile, seen.bytes,
                                                  seen.reason, written);
  Row row = row_of(quiet, state_path, path, seen, "no such file", now);
  if (seen.result == ReadResult::kRead && written) row.last_run = moment_of(quiet, *written);
  return row;
}

// The most records listed under one etcd prefix.
constexpr std::size_t kLongestEtcdListing = 1000;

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

// An etcd record's row, whose last run is when its last run started.
Row etcd_row(Session& quiet, const std::string& name, const EtcdStore::Reading& reading,
             std::time_t now) {
  Row row = row_of(quiet, "", name, stored_record_of(reading), "no such key", now);
  if (row.result) row.last_run = moment_of(quiet, row.result->started);
  return row;
}

// The rows of an etcd name given with /i: its record's, or for a name that ends in "/"
// one for each record under that prefix, by its own full name. A record that cannot be
// reached is one unreadable row.
void describe_etcd(Session& quiet, const std::string& name, std::time_t now,
                   std::vector<Row>& rows) {
  std::string message;
  std::optional<EtcdStore> etcd =
      open_etcd_store(quiet.os.environment, quiet.os.http, name, message);
  if (!etcd) {
    rows.push_back(unreadable_row(name, problem_of(message)));
    return;
  }
  if (!name.ends_with("/")) {
    rows.push_back(etcd_row(quiet, name, etcd->read(), now));
    return;
  }
  const EtcdStore::Listing listing = etcd->list(kLongestEtcdListing);
  if (!listing.read) {
    rows.push_back(unreadable_row(name, listing.reason));
    return;
  }
  for (const auto& [rest, reading] : listing.records) {
    rows.push_back(etcd_row(quiet, name + rest, reading, now));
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

const char* weekday_of(const std::tm& time) {
  return time.tm_wday >= 0 && time.tm_wday < 7 ? interval_table[time.tm_wday].name : "???";
}

// `value` as printf's "%0<width>lld" writes it: a table has thousands of them, and this
// takes a tenth of the time.
void append_number(std::string& text, long long value, size_t width = 0) {
  char buffer[24];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<size_t>(end.ptr - buffer));
  if (value < 0) {
    text += '-';
    digits.remove_prefix(1);
    width = width > 0 ? width - 1 : 0;
  }
  if (digits.size() < width) text.append(width - digits.size(), '0');
  text.append(digits);
}

// "Tue 2024-07-02 14:37".
std::string table_time(const Moment& moment) {
  if (!moment.known) return "-";
  const std::tm& t = moment.local;
  std::string text(std::string_view(weekday_of(t)).substr(0, 3));
  text += ' ';
  append_number(text, t.tm_year + 1900LL, 4);
  const std::pair<char, int> fields[] = {
      {'-', t.tm_mon + 1}, {'-', t.tm_mday}, {' ', t.tm_hour}, {':', t.tm_min}};
  for (const auto& [separator, value] : fields) {
    text += separator;
    append_number(text, value, 2);
  }
  return text;
}

// "2026-12-23T00:00:00+01:00".
std::string iso_time(const Moment& moment) {
  const std::tm& t = moment.local;
  const std::int64_t offset = wall_seconds(t) - static_cast<std::int64_t>(moment.at);
  const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
  return format("%04lld-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", t.tm_year + 1900LL, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, offset < 0 ? '-' : '+',
                static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
}

// "3d 04h", "2h 05m", "12m", "40s".
std::string time_left(std::int64_t seconds) {
  struct Unit {
    long long seconds;
    char name;
  };
  static constexpr Unit kUnits[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  const long long s = seconds;
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && s < kUnits[unit].seconds) ++unit;
  std::string text;
  append_number(text, s / kUnits[unit].seconds);
  text += kUnits[unit].name;
  // Days and hours come with the next unit, in two digits.
  if (kUnits[unit].seconds >= 3600) {
    const Unit& next = kUnits[unit + 1];
    text += ' ';
    append_number(text, s % kUnits[unit].seconds / next.seconds, 2);
    text += next.name;
  }
  return text;
}

std::string left_cell(const Row& row, std::time_t now) {
  if (row.state == State::kWaiting) return time_left(row.next_run.at - now);
  return state_name(row.state);
}

std::vector<std::string> table_cells(const Row& row, std::time_t now) {
  const std::string file = shown_safely(row.file);
  return {table_time(row.next_run),
          left_cell(row, now),
          table_time(row.last_run),
          row.result ? row.result_summary : "-",
          row.result ? row.result->host : "-",
          row.job ? "@" + shown_safely(row.interval) : "-",
          row.job ? shown_safely(or_no_action(row.action)) : "-",
          row.problem.empty() ? file
                              : format("%s (%s)", file.c_str(), shown_safely(row.problem).c_str())};
}

void print_table(Console& console, const std::vector<Row>& rows, std::time_t now) {
  std::vector<std::vector<std::string>> cells = {
      {"NEXT RUN", "LEFT", "LAST RUN", "RESULT", "HOST", "INTERVAL", "ACTION", "FILE"}};
  for (const Row& row : rows) cells.push_back(table_cells(row, now));
  std::vector<size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells) {
    for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], line[i].size());
  }
  for (const auto& line : cells) {
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
      text += line[i];
      if (i + 1 < line.size()) text.append(widths[i] - line[i].size() + 2, ' ');
    }
    console.write_out(text + "\n");
  }
}

// A JSON string; bytes that are no UTF-8 become U+FFFD.
std::string json_string(std::string_view text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += text[i++];
    } else if (byte < 0x20 || byte == 0x7f) {
      json += format("\\u%04x", byte);
      ++i;
    } else if (byte < 0x80) {
      json += text[i++];
    } else if (const size_t length = utf8_length(text.substr(i))) {
      json.append(text.substr(i, length));
      i += length;
    } else {
      json += "\\ufffd";
      ++i;
    }
  }
  return json + "\"";
}

// The fields of the last run's result; nulls when the record tells none.
std::string json_result(Session& quiet, const Row& row) {
  if (!row.result) {
    return "\"last_result\":null,\"last_status\":null,\"last_signal\":null,\"last_host\":null,"
           "\"last_started\":null,\"last_duration_s\":null";
  }
  const RunResult& r = *row.result;
  const bool status = r.ended && r.signal.empty();
  const std::string null = "null";
  return "\"last_result\":" + json_string(row.result_summary) +
         ",\"last_status\":" + (status ? std::to_string(r.status) : null) +
         ",\"last_signal\":" + (r.ended && !r.signal.empty() ? json_string(r.signal) : null) +
         ",\"last_host\":" + json_string(r.host) + ",\"last_started\":\"" +
         iso_time(moment_of(quiet, r.started)) + "\",\"last_duration_s\":" +
         (r.ended ? format("%lld.%03lld", static_cast<long long>(r.duration_ms / 1000),
                           static_cast<long long>(r.duration_ms % 1000))
                  : null);
}

std::string json_moment(const char* name, const Moment& moment) {
  if (!moment.known) return format("\"%s\":null,\"%s_epoch\":null", name, name);
  return format("\"%s\":\"%s\",\"%s_epoch\":%lld", name, iso_time(moment).c_str(), name,
                static_cast<long long>(moment.at));
}

void print_json(Session& quiet, const std::vector<Row>& rows, std::time_t now) {
  Console& console = quiet.os.console;
  for (const Row& row : rows) {
    const std::string null = "null";
    const std::string left =
        row.next_run.known ? format("%lld", std::max<long long>(0, row.next_run.at - now)) : null;
    console.write_out(
        "{\"file\":" + json_string(row.file) + ",\"state\":\"" + state_name(row.state) +
        "\",\"problem\":" + (row.problem.empty() ? null : json_string(row.problem)) + "," +
        json_moment("next_run", row.next_run) + ",\"seconds_left\":" + left + "," +
        json_moment("last_run", row.last_run) +
        ",\"interval\":" + (row.job ? json_string(row.interval) : null) +
        ",\"action\":" + (row.job ? json_string(row.action) : null) + "," +
        json_result(quiet, row) + ",\"file_base64\":\"" + base64_of(row.file) + "\"}\n");
  }
}

}  // namespace

int list_control_files(Session& session, const RunSettings& settings) {
  Console& console = session.os.console;
  const StateDirectory state = session.os.environment.existing_state_directory();
  if (state.problem != StateDirectory::kNone) return report_state_problem(console, state);
  std::vector<std::string> names;
  std::string reason;
  if (session.os.files.list_directory(state.path, names, reason) == ReadResult::kFailed) {
    console.write_err(format("Error: Unable to read the directory for control files %s: %s\n",
                             state.path.c_str(), reason.c_str()));
    return kError;
  }
  std::sort(names.begin(), names.end());
  std::erase_if(names, is_own_helper_file);

  const std::time_t now = session.os.clock.now();
  // Every row is read as a run reads its file, without a trace, in the one local zone.
  Session quiet(session.os);
  quiet.local_zone = session.zone();
  std::vector<Row> rows;
  for (const std::string& name : names) {
    rows.push_back(describe_file(quiet, state.path, state.path + name, now));
  }
  for (const char* named : settings.named_files) {
    if (is_listed(rows, named)) continue;
    if (!is_etcd_name(named)) {
      rows.push_back(describe_file(quiet, "", named, now));
      continue;
    }
    std::vector<Row> found;
    describe_etcd(quiet, named, now, found);
    // A record under a prefix may have been named on its own as well.
    for (Row& row : found) {
      if (!is_listed(rows, row.file)) rows.push_back(std::move(row));
    }
  }

  if (settings.json) {
    print_json(quiet, rows, now);
  } else if (rows.empty() && settings.named_files.empty()) {
    console.write_out(format("No control files in %s\n", state.path.c_str()));
  } else {
    print_table(console, rows, now);
  }
  return kRan;
}

}  // namespace quorvin
