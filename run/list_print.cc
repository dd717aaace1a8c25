/*
 * Prints the rows of the list in two shapes. The table is first built whole as text cells, since a
 * column's width is known only after the last row; the JSON form writes each row at once, as one
 * object. Next and last run times come with their local fields already filled, and only the start
 * of a last result is converted here. `now` is passed in, so that the rows are all measured from
 * one moment.
 */
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>

#include "base/text.h"
#include "calendar/civil.h"
#include "run/list_rows.h"
#include "schedule/interval_table.h"

namespace quorvin {
namespace {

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

const char* weekday_of(const std::tm& time) {
  // Rows 0 to 6 of interval_table have to stay the weekdays in tm_wday order, Sunday first.
  return time.tm_wday >= 0 && time.tm_wday < 7 ? interval_table[time.tm_wday].name : "???";
}

// `value` as printf's "%0<width>lld" writes it: a table has thousands of them, and this
// takes a tenth of the time.
void append_number(std::string& text, long long value, size_t width = 0) {
  // The longest value, the lowest 64-bit number, takes 20 characters with its sign. to_chars
  // writes no terminating null, so the view below ends at `end.ptr`.
  char buffer[24];
  const std::to_chars_result end = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string_view digits(buffer, static_cast<size_t>(end.ptr - buffer));
  if (value < 0) {
    text += '-';
    digits.remove_prefix(1);
    // The sign counts towards the width: -5 in width 4 becomes "-005". The test keeps an unsigned
    // 0 from wrapping to a huge padding.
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
  // The local reading less the instant is the offset east of UTC: 3600 for +01:00.
  const std::int64_t offset = wall_seconds(t) - static_cast<std::int64_t>(moment.at);
  // Split without its sign, or both parts would come out negative: -12600 s gives 210 minutes,
  // shown as "-03:30".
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
  // Finds the largest unit that fits, which needs kUnits in falling order. The search stops at
  // seconds, so 0 reads "0s".
  size_t unit = 0;
  while (unit + 1 < std::size(kUnits) && s < kUnits[unit].seconds) ++unit;
  std::string text;
  append_number(text, s / kUnits[unit].seconds);
  text += kUnits[unit].name;
  // Days and hours come with the next unit, in two digits.
  if (kUnits[unit].seconds >= 3600) {
    // Only days and hours get here, so a next unit exists. 273600 s is 3 days with 14400 s over,
    // which is 4 hours: "3d 04h".
    const Unit& next = kUnits[unit + 1];
    text += ' ';
    append_number(text, s % kUnits[unit].seconds / next.seconds, 2);
    text += next.name;
  }
  return text;
}

// A row is waiting only when its next run is known and later than `now`, so the time left is at
// least one second.
std::string left_cell(const Row& row, std::time_t now) {
  if (row.state == State::kWaiting) return time_left(row.next_run.at - now);
  return state_name(row.state);
}

// The cells must keep the order and number of the headings in print_table, which sizes its widths
// by them. Names and actions pass through shown_safely here, before widths are measured, so
// padding fits the text that is printed.
std::vector<std::string> table_cells(const Row& row, std::time_t now) {
  const std::string file = shown_safely(row.file);
  return {table_time(row.next_run),
          left_cell(row, now),
          table_time(row.last_run),
          row.result ? row.result_summary : "-",
          row.result ? row.result->host : "-",
          row.job ? std::string("@").append(shown_safely(row.interval)) : "-",
          row.job ? shown_safely(or_no_action(row.action)) : "-",
          row.problem.empty() ? file
                              : format("%s (%s)", file.c_str(), shown_safely(row.problem).c_str())};
}

}  // namespace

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
      // The last column gets no padding, so lines have no trailing spaces. "due" in a column 6
      // wide is followed by 5: 3 to fill it and 2 as the gap.
      if (i + 1 < line.size()) text.append(widths[i] - line[i].size() + 2, ' ');
    }
    console.write_out(text + "\n");
  }
}

namespace {

// A JSON string; bytes that are no UTF-8 become U+FFFD.
std::string json_string(std::string_view text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    // Unsigned, so that bytes from 0x80 up do not compare as negative and pass for control
    // characters.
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
      // Skips a single byte, so reading resumes at the very next one and a valid character after a
      // bad byte is kept.
      json += "\\ufffd";
      ++i;
    }
  }
  return json + "\"";
}

// The fields of the last run's result; nulls when the record tells none.
std::string json_result(Session& quiet, const Row& row) {
  // The same keys as below, so that every object has the same fields.
  if (!row.result) {
    return "\"last_result\":null,\"last_status\":null,\"last_signal\":null,\"last_host\":null,"
           "\"last_started\":null,\"last_duration_s\":null";
  }
  const RunResult& r = *row.result;
  // A run ended by a signal has a null status and a run not known to have ended has both null, so
  // a status is never shown beside a signal.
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

}  // namespace

// The strings go out unshortened, with json_string's escapes alone. As that replaces bytes that
// are not UTF-8, "file_base64" carries the exact name.
void print_json(Session& quiet, const std::vector<Row>& rows, std::time_t now) {
  Console& console = quiet.os.console;
  for (const Row& row : rows) {
    const std::string null = "null";
    // An overdue run gives 0, not a negative number; null means that no next run is known.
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

}  // namespace quorvin
